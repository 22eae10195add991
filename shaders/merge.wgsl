// The merge passes of one window on the graphics processor. The same arithmetic as the
// processor's passes (src/merge/passes.cpp and shadow.cpp), in 32-bit floats.
//
// The numbers (SKIP, Z, STEPS, ...) and the struct PassSettings come before this text,
// written at build time from the header that the processor's merge reads.
//
// P: the pass settings; F: 16 words per frame, then per photosite of every frame's source
// rectangle its place on the tile of the main passes (worked out by the processor from
// the 64-bit motion, so that both paths place each sample alike to the bit); samples and errors: a pair (value, noise) per photosite; image, noise and their
// coefficients: three planes of the tile each; cells and cells_mid: nine planes of cells
// per frame for the shadow iterations.

@group(0) @binding(0) var<storage, read> P: PassSettings;
@group(0) @binding(1) var<storage, read> F: array<u32>;
@group(0) @binding(2) var<storage, read_write> samples: array<vec2<f32>>;
@group(0) @binding(3) var<storage, read_write> errors: array<vec2<f32>>;
@group(0) @binding(4) var<storage, read_write> image: array<f32>;
@group(0) @binding(5) var<storage, read_write> noise: array<f32>;
@group(0) @binding(6) var<storage, read_write> image_coef: array<f32>;
@group(0) @binding(7) var<storage, read_write> noise_coef: array<f32>;
@group(0) @binding(8) var<storage, read_write> cells: array<f32>;
@group(0) @binding(9) var<storage, read_write> cells_mid: array<f32>;

fn ff(i: u32) -> f32 { return bitcast<f32>(F[i]); }

// What the passes need of frame k, read once: its motion (m0 ... m3 in a, m4 ... m7 in
// b: vectors, since a private array is slow to build on some devices) and source
// rectangle.
struct Source {
    a: vec4<f32>,
    b: vec4<f32>,
    ax: u32,
    ay: u32,
    aw: u32,
    ah: u32,
    first: u32,
}

fn source(k: u32) -> Source {
    let b = 16u * k;
    let m0 = vec4<f32>(ff(b + 8u), ff(b + 9u), ff(b + 10u), ff(b + 11u));
    let m1 = vec4<f32>(ff(b + 12u), ff(b + 13u), ff(b + 14u), ff(b + 15u));
    return Source(m0, m1, F[b], F[b + 1u], F[b + 2u], F[b + 3u], F[b + 4u]);
}

// Whether invocation id stands for a photosite (id.x, id.y) of frame id.z's area.
fn in_area(id: vec3<u32>) -> bool {
    if (id.z >= P.frames) { return false; }
    let s = source(id.z);
    return id.x < s.aw && id.y < s.ah;
}

// The tile's settings that every place needs, read once.
struct Tile {
    half_w: f32,
    half_h: f32,
    inv_half_w: f32,
    zoom: f32,
    x0: i32,
    y0: i32,
}

fn tile() -> Tile {
    return Tile(P.half_width, P.half_height, 1.0 / P.half_width, P.zoom, i32(P.x0), i32(P.y0));
}

// Where a frame point q lands on the reference, relative to itself.
fn displacement(f: Source, t: Tile, q: vec2<f32>) -> vec2<f32> {
    // A product for the quotient: within a rounding step of it, and far cheaper.
    let u = (q.x - t.half_w) * t.inv_half_w;
    let v = (q.y - t.half_h) * t.inv_half_w;
    let p = f.b.z * u + f.b.w * v;
    return vec2<f32>(f.a.x + f.a.y * u + f.a.z * v + p * u, f.a.w + f.b.x * u + f.b.y * v + p * v);
}

// The place of photosite (qx, qy) on the tile, in output pixels.
fn place(f: Source, t: Tile, qx: u32, qy: u32) -> vec2<f32> {
    let d = displacement(f, t, vec2<f32>(f32(qx), f32(qy)));
    let ox = f32(i32(qx) - t.x0);
    let oy = f32(i32(qy) - t.y0);
    return vec2<f32>((ox + d.x + 0.5) * t.zoom - 0.5, (oy + d.y + 0.5) * t.zoom - 0.5);
}

// The place of sample i (photosite (qx, qy)) on this pass's tile: the one given with the
// sample in the main passes; worked out here, in 32-bit floats, on the window's tile of
// the soft merge.
fn sample_place(f: Source, t: Tile, i: u32, qx: u32, qy: u32) -> vec2<f32> {
    if (P.soft == 1u) { return place(f, t, qx, qy); }
    let at = 16u * P.frames + 2u * i;
    return vec2<f32>(bitcast<f32>(F[at]), bitcast<f32>(F[at + 1u]));
}

// The 4 x 4 prediction and the footprint of a usable place lie inside the tile.
fn usable(p: vec2<f32>) -> bool {
    return p.x >= 2.0 && p.x <= f32(P.tile_width) - 4.0 && p.y >= 2.0 && p.y <= f32(P.tile_height) - 4.0;
}

fn colour(qx: u32, qy: u32) -> u32 { return P.cfa[((qy & 1u) << 1u) | (qx & 1u)]; }

// The same expressions as the processor's, so that both round alike.
fn cubic_weights(t: f32) -> vec4<f32> {
    let s = 1.0 - t;
    return vec4<f32>(s * s * s / 6.0, (3.0 * t * t * t - 6.0 * t * t + 4.0) / 6.0,
                     (3.0 * s * s * s - 6.0 * s * s + 4.0) / 6.0, t * t * t / 6.0);
}

// Four taps of a row of the spline coefficients of the picture or (noise) of the noise
// image: the choice is the same for every invocation of a call site.
fn coef_row(noise: bool, r: u32) -> vec4<f32> {
    if (noise) { return vec4<f32>(noise_coef[r], noise_coef[r + 1u], noise_coef[r + 2u], noise_coef[r + 3u]); }
    return vec4<f32>(image_coef[r], image_coef[r + 1u], image_coef[r + 2u], image_coef[r + 3u]);
}

// The cubic prediction at p of colour c of the picture or (noise) of the noise image.
fn interpolate(noise: bool, c: u32, p: vec2<f32>) -> f32 {
    let tw = P.tile_width;
    let ix = u32(floor(p.x));
    let iy = u32(floor(p.y));
    let bx = cubic_weights(p.x - f32(ix));
    let by = cubic_weights(p.y - f32(iy));
    let base = c * tw * P.tile_height + (iy - 1u) * tw + ix - 1u;
    var sum = 0.0;
    for (var j = 0u; j < 4u; j = j + 1u) {
        let v = coef_row(noise, base + j * tw);
        sum = sum + by[j] * (bx[0] * v[0] + bx[1] * v[1] + bx[2] * v[2] + bx[3] * v[3]);
    }
    return sum;
}

fn robust_limit(pred: f32) -> f32 {
    let level = max(pred, 0.0);
    let read = P.noise_read;
    return ROBUST_SPREAD * sqrt(level * P.noise_shot + read * read) + ROBUST_SHARE * level;
}

// The share of its weight an error keeps at this limit: all below the fading band
// around it (ROBUST_FADE of the limit wide), none past it, linear within it, as on the
// processor. A hard cut would take a whole sample in or out where the two processors'
// roundings put its error on either side of the limit.
fn robust_keep(e: f32, limit: f32) -> f32 {
    let a = abs(e);
    let end = ROBUST_END * limit;
    if (!(a < end)) { return 0.0; }
    return min(1.0, (end - a) / (ROBUST_FADE * limit));
}

// The splat weight along one axis of a sample at p for the output pixel at.
fn weight(p: f32, at: i32, fall: f32) -> f32 {
    let near = floor(p + 0.5);
    let s = floor((p - near) * STEPS + (0.5 * STEPS + 0.5));
    let off = s / STEPS - 0.5;
    let d = f32(at - i32(near)) - off;
    return exp(fall * (d * d));
}

// Every sample's error of this step: itself in step 0, else its difference from the
// prediction of the picture (and its sign's from the noise image's), faded out around
// the robust limit and dropped past it from step 2 on; SKIP where the sample takes no
// part.
@compute @workgroup_size(GROUP_PIXELS, GROUP_PIXELS, 1)
fn residual(@builtin(global_invocation_id) id: vec3<u32>) {
    if (!in_area(id)) { return; }
    let s = source(id.z);
    let i = s.first + id.y * s.aw + id.x;
    let v = samples[i];
    let skip = vec2<f32>(SKIP, 0.0);
    if (v.x == SKIP) {
        errors[i] = skip;
        return;
    }
    let qx = s.ax + id.x;
    let qy = s.ay + id.y;
    let p = sample_place(s, tile(), i, qx, qy);
    if (!usable(p)) {
        errors[i] = skip;
        return;
    }
    if (P.step == 0u) {
        errors[i] = v;
        return;
    }
    let c = colour(qx, qy);
    let pred = interpolate(false, c, p);
    let e = v.x - pred;
    if (P.robust == 1u && !(robust_keep(e, robust_limit(pred)) > 0.0)) {
        errors[i] = skip;
        return;
    }
    var n = v.y;
    if (P.with_noise == 1u) { n = v.y - interpolate(true, c, p); }
    errors[i] = vec2<f32>(e, n);
}

// Every output pixel gathers the kept errors whose footprint holds it, from the
// photosites of each frame around where the pixel lies in that frame, and updates the
// picture (and the noise image) by the step's rule.
@compute @workgroup_size(GROUP_PIXELS, GROUP_PIXELS, 1)
fn gather(@builtin(global_invocation_id) id: vec3<u32>) {
    let tw = P.tile_width;
    let th = P.tile_height;
    if (id.x >= tw || id.y >= th) { return; }
    let x = i32(id.x);
    let y = i32(id.y);
    let t = tile();
    let reach = i32(P.reach);
    let fall = P.fall;
    let cfa = vec4<u32>(P.cfa[0], P.cfa[1], P.cfa[2], P.cfa[3]);
    // One sum per colour, kept apart by selection: a sample adds its terms to its own
    // colour and nothing (exactly 0) to the others.
    var num = vec3<f32>(0.0);
    var den = vec3<f32>(0.0);
    var nn = vec3<f32>(0.0);
    let base = vec2<f32>((f32(id.x) + 0.5) / t.zoom - 0.5 + f32(t.x0), (f32(id.y) + 0.5) / t.zoom - 0.5 + f32(t.y0));
    let radius = (f32(reach) + 0.5) / t.zoom + 0.02;
    let frames = P.frames;
    let robust = P.robust == 1u;
    for (var k = 0u; k < frames; k = k + 1u) {
        let s = source(k);
        if (s.aw == 0u || s.ah == 0u) { continue; }
        // The photosite that lands on the pixel, by two fixed-point steps.
        var q = base - displacement(s, t, base);
        q = base - displacement(s, t, q);
        let lx0 = max(i32(ceil(q.x - radius)) - i32(s.ax), 0);
        let lx1 = min(i32(floor(q.x + radius)) - i32(s.ax), i32(s.aw) - 1);
        let ly0 = max(i32(ceil(q.y - radius)) - i32(s.ay), 0);
        let ly1 = min(i32(floor(q.y + radius)) - i32(s.ay), i32(s.ah) - 1);
        for (var ly = ly0; ly <= ly1; ly = ly + 1) {
            let qy = s.ay + u32(ly);
            let row = s.first + u32(ly) * s.aw;
            for (var lx = lx0; lx <= lx1; lx = lx + 1) {
                let j = row + u32(lx);
                let e = errors[j];
                if (e.x == SKIP) { continue; }
                let qx = s.ax + u32(lx);
                let p = sample_place(s, t, j, qx, qy);
                let nx = i32(floor(p.x + 0.5));
                let ny = i32(floor(p.y + 0.5));
                if (abs(x - nx) > reach || abs(y - ny) > reach) { continue; }
                // The share of its weight the error keeps, from the prediction it was
                // made against (the sample less its error).
                var keep = 1.0;
                if (robust) {
                    keep = robust_keep(e.x, robust_limit(samples[j].x - e.x));
                    if (!(keep > 0.0)) { continue; }
                }
                let w = weight(p.y, y, fall) * weight(p.x, x, fall);
                let c = cfa[((qy & 1u) << 1u) | (qx & 1u)];
                let mask = vec3<bool>(c == 0u, c == 1u, c == 2u);
                let zero = vec3<f32>(0.0);
                num = num + select(zero, vec3<f32>(w * (e.x * keep)), mask);
                den = den + select(zero, vec3<f32>(w * keep), mask);
                nn = nn + select(zero, vec3<f32>(w * (e.y * keep)), mask);
            }
        }
    }
    let n = tw * th;
    let at = id.y * tw + id.x;
    let step = P.step;
    let with_noise = P.with_noise == 1u;
    let fl = P.floor;
    let soft = P.soft == 1u;
    for (var c = 0u; c < 3u; c = c + 1u) {
        let i = c * n + at;
        let d = den[c];
        if (soft) {
            // The soft merge: the weighted mean where enough weight came, else the start.
            if (d > SOFT_THRESHOLD) { image[i] = num[c] / d; }
            continue;
        }
        if (!(d > 0.0)) { continue; }
        let trust = min(d / fl, 1.0);
        let dd = max(d, 1e-12);
        let mean = num[c] / dd;
        if (step == 0u) {
            image[i] = trust * mean + (1.0 - trust) * image[i];
            if (with_noise) { noise[i] = trust * (nn[c] / dd) + (1.0 - trust) * noise[i]; }
        } else {
            image[i] = image[i] + trust * mean;
            if (with_noise) { noise[i] = noise[i] + trust * (nn[c] / dd); }
        }
    }
}

// Coefficient i of plane set `which` (0 the picture's, 1 the noise image's).
fn coef(which: u32, i: u32) -> f32 {
    if (which == 0u) { return image_coef[i]; }
    return noise_coef[i];
}

fn put(which: u32, i: u32, v: f32) {
    if (which == 0u) {
        image_coef[i] = v;
    } else {
        noise_coef[i] = v;
    }
}

// The cubic B-spline prefilter of n coefficients from base, stride apart, in place.
fn filter_line(which: u32, base: u32, stride: u32, n: u32) {
    var sum = 0.0;
    var zk = 1.0;
    let horizon = min(16u, n);
    for (var j = 0u; j < horizon; j = j + 1u) {
        sum = sum + zk * coef(which, base + j * stride);
        zk = zk * Z;
    }
    put(which, base, sum);
    for (var j = 1u; j < n; j = j + 1u) {
        let at = base + j * stride;
        put(which, at, coef(which, at) + Z * coef(which, at - stride));
    }
    if (n > 1u) {
        let last = base + (n - 1u) * stride;
        put(which, last, (coef(which, last) + Z * coef(which, last - stride)) * GAIN);
        for (var j = n - 1u; j > 0u; j = j - 1u) {
            let at = base + (j - 1u) * stride;
            put(which, at, Z * (coef(which, at + stride) - coef(which, at)));
        }
    }
}

fn planes() -> u32 {
    if (P.with_noise == 1u) { return 6u; }
    return 3u;
}

// Line i of the planes' lines, `lines` to a plane and `step` words apart: which image
// (0 the picture, 1 the noise image) and the word it starts at.
struct Line {
    which: u32,
    base: u32,
}

fn line_of(i: u32, lines: u32, step: u32) -> Line {
    let plane = i / lines;
    return Line(plane / 3u, (plane % 3u) * P.tile_width * P.tile_height + (i % lines) * step);
}

@compute @workgroup_size(GROUP_LINE, 1, 1)
fn rows(@builtin(global_invocation_id) id: vec3<u32>) {
    let tw = P.tile_width;
    if (id.x >= planes() * P.tile_height) { return; }
    let l = line_of(id.x, P.tile_height, tw);
    for (var j = 0u; j < tw; j = j + 1u) {
        if (l.which == 0u) {
            image_coef[l.base + j] = 6.0 * image[l.base + j];
        } else {
            noise_coef[l.base + j] = 6.0 * noise[l.base + j];
        }
    }
    filter_line(l.which, l.base, 1u, tw);
}

@compute @workgroup_size(GROUP_LINE, 1, 1)
fn columns(@builtin(global_invocation_id) id: vec3<u32>) {
    let tw = P.tile_width;
    let th = P.tile_height;
    if (id.x >= planes() * tw) { return; }
    let l = line_of(id.x, tw, 1u);
    for (var j = 0u; j < th; j = j + 1u) {
        let at = l.base + j * tw;
        put(l.which, at, 6.0 * coef(l.which, at));
    }
    filter_line(l.which, l.base, tw, th);
}

// Cells of frame k: its first cell word, cells across and down.
struct Cells {
    first: u32,
    fw: u32,
    fh: u32,
}

fn frame_cells(k: u32) -> Cells {
    let b = 16u * k;
    return Cells(F[b + 5u], F[b + 6u], F[b + 7u]);
}

// Whether invocation id stands for a cell (id.x, id.y) of frame k.
fn in_cells(id: vec3<u32>, k: u32) -> bool {
    if (k >= P.frames) { return false; }
    let g = frame_cells(k);
    return id.x < g.fw && id.y < g.fh;
}

// The squared slope of the texture measure along one axis: 2 ((next - here)^2 +
// (here - prev)^2), which also sees detail of period two photosites.
fn texture_slope2(prev: f32, here: f32, next: f32) -> f32 {
    let a = next - here;
    let b = here - prev;
    return 2.0 * (a * a + b * b);
}

// Every cell of every frame: the clamped, texture-weighted errors of its usable samples
// against the soft picture (whose coefficients are in image_coef), per 2 x 2 position,
// their weights, and the number of its usable samples.
@compute @workgroup_size(GROUP_CELLS, GROUP_CELLS, 1)
fn collect(@builtin(global_invocation_id) id: vec3<u32>) {
    let k = id.z;
    if (!in_cells(id, k)) { return; }
    let g = frame_cells(k);
    let s = source(k);
    let t = tile();
    let tw = P.tile_width;
    let n = tw * P.tile_height;
    let read = P.noise_read;
    var total = array<f32, 4>(0.0, 0.0, 0.0, 0.0);
    var count = array<f32, 4>(0.0, 0.0, 0.0, 0.0);
    var all = 0.0;
    let lx_end = min(id.x * FINE + FINE, s.aw);
    let ly_end = min(id.y * FINE + FINE, s.ah);
    for (var ly = id.y * FINE; ly < ly_end; ly = ly + 1u) {
        for (var lx = id.x * FINE; lx < lx_end; lx = lx + 1u) {
            let v = samples[s.first + ly * s.aw + lx];
            if (v.x == SKIP) { continue; }
            let qx = s.ax + lx;
            let qy = s.ay + ly;
            let p = place(s, t, qx, qy);
            if (!usable(p)) { continue; }
            let pos = ((qy & 1u) << 1u) | (qx & 1u);
            let c = P.cfa[pos];
            let pred = interpolate(false, c, p);
            let e = v.x - pred;
            let level = max(pred, 0.0);
            let limit = robust_limit(pred);
            let ix = u32(floor(p.x));
            let iy = u32(floor(p.y));
            let at = c * n + iy * tw + ix;
            let here = image_coef[at];
            let slope2 = texture_slope2(image_coef[at - 1u], here, image_coef[at + 1u]) +
                         texture_slope2(image_coef[at - tw], here, image_coef[at + tw]);
            let flat = FLAT * level + read;
            let sure = 1.0 / (1.0 + slope2 / (flat * flat));
            total[pos] = total[pos] + sure * clamp(e, -limit, limit);
            count[pos] = count[pos] + sure;
            all = all + 1.0;
        }
    }
    let plane = g.fw * g.fh;
    let at = g.first + id.y * g.fw + id.x;
    for (var i = 0u; i < 4u; i = i + 1u) {
        cells[at + i * plane] = total[i];
        cells[at + (4u + i) * plane] = count[i];
    }
    cells[at + 8u * plane] = all;
}

// Taps of the blur of the light corrections: -T ... T with T = floor(4 sigma + 0.5).
fn taps() -> i32 { return i32(4.0 * P.light_cells + 0.5); }

fn tap_weight(j: i32) -> f32 {
    let q = f32(j) / P.light_cells;
    return exp(-0.5 * q * q);
}

// Weight of tap j, normalised over all taps (taps outside a plane are left out
// without renormalising).
fn tap(j: i32, sum: f32) -> f32 { return tap_weight(j) / sum; }

fn tap_sum() -> f32 {
    let t = taps();
    var sum = 0.0;
    for (var j = -t; j <= t; j = j + 1) { sum = sum + tap_weight(j); }
    return sum;
}

// The light corrections' cells blurred down the columns (cells into cells_mid) or
// across the rows (cells_mid back into cells).
fn blur_cells(id: vec3<u32>, down: bool) {
    let k = id.z / 9u;
    if (!in_cells(id, k)) { return; }
    let g = frame_cells(k);
    let base = g.first + (id.z % 9u) * g.fw * g.fh;
    let here = base + id.y * g.fw + id.x;
    var along = id.x;
    var n = g.fw;
    var stride = 1u;
    if (down) {
        along = id.y;
        n = g.fh;
        stride = g.fw;
    }
    let start = here - along * stride;
    let t = taps();
    let sum = tap_sum();
    var acc = 0.0;
    for (var j = -t; j <= t; j = j + 1) {
        let i = i32(along) + j;
        if (i < 0 || i >= i32(n)) { continue; }
        let at = start + u32(i) * stride;
        if (down) {
            acc = acc + tap(j, sum) * cells[at];
        } else {
            acc = acc + tap(j, sum) * cells_mid[at];
        }
    }
    if (down) {
        cells_mid[here] = acc;
    } else {
        cells[here] = acc;
    }
}

@compute @workgroup_size(GROUP_CELLS, GROUP_CELLS, 1)
fn blur_down(@builtin(global_invocation_id) id: vec3<u32>) { blur_cells(id, true); }

@compute @workgroup_size(GROUP_CELLS, GROUP_CELLS, 1)
fn blur_across(@builtin(global_invocation_id) id: vec3<u32>) { blur_cells(id, false); }

// How far a cell's mean errors of the four 2 x 2 positions agree: 1 where they share
// one sign, falling to 0 where they cancel out (detail of period two photosites that the
// soft merge smoothed away, seen by the positions at opposite phases).
fn position_agreement(mean: vec4<f32>) -> f32 {
    var sum = 0.0;
    var size = 0.0;
    for (var i = 0u; i < 4u; i = i + 1u) {
        sum = sum + mean[i];
        size = size + abs(mean[i]);
    }
    if (!(size > 0.0)) { return 1.0; }
    return clamp((abs(sum) / size - AGREE_FROM) / AGREE_SPAN, 0.0, 1.0);
}

// The blurred cells become corrections: the weighted mean error per position, faded out
// where the flat share of the samples is small (texture could pass for light) and where
// the positions' errors cancel out.
@compute @workgroup_size(GROUP_CELLS, GROUP_CELLS, 1)
fn fix(@builtin(global_invocation_id) id: vec3<u32>) {
    let k = id.z;
    if (!in_cells(id, k)) { return; }
    let g = frame_cells(k);
    let plane = g.fw * g.fh;
    let at = g.first + id.y * g.fw + id.x;
    let flat = cells[at + 4u * plane] + cells[at + 5u * plane] + cells[at + 6u * plane] + cells[at + 7u * plane];
    var trust = clamp((flat / (cells[at + 8u * plane] + CELL_ALL_PRIOR) - TRUST_FROM) / TRUST_SPAN, 0.0, 1.0);
    var mean = vec4<f32>(0.0);
    for (var p = 0u; p < 4u; p = p + 1u) {
        mean[p] = cells[at + p * plane] / (cells[at + (4u + p) * plane] + CELL_COUNT_PRIOR);
    }
    trust = trust * position_agreement(mean);
    for (var p = 0u; p < 4u; p = p + 1u) {
        cells[at + p * plane] = mean[p] * trust;
    }
}

// Every present sample loses the bilinear correction of its position at its place
// among the cells.
@compute @workgroup_size(GROUP_PIXELS, GROUP_PIXELS, 1)
fn apply(@builtin(global_invocation_id) id: vec3<u32>) {
    if (!in_area(id)) { return; }
    let k = id.z;
    let s = source(k);
    let i = s.first + id.y * s.aw + id.x;
    let v = samples[i];
    if (v.x == SKIP) { return; }
    let g = frame_cells(k);
    let qx = s.ax + id.x;
    let qy = s.ay + id.y;
    let pos = ((qy & 1u) << 1u) | (qx & 1u);
    let base = g.first + pos * g.fw * g.fh;
    let fine = f32(FINE);
    let cy = clamp((f32(id.y) + 0.5) / fine - 0.5, 0.0, f32(g.fh - 1u));
    let cx = clamp((f32(id.x) + 0.5) / fine - 0.5, 0.0, f32(g.fw - 1u));
    let x0 = u32(cx);
    let y0 = u32(cy);
    let x1 = min(x0 + 1u, g.fw - 1u);
    let y1 = min(y0 + 1u, g.fh - 1u);
    let fx = cx - f32(x0);
    let fy = cy - f32(y0);
    let t00 = cells[base + y0 * g.fw + x0];
    let t01 = cells[base + y0 * g.fw + x1];
    let t10 = cells[base + y1 * g.fw + x0];
    let t11 = cells[base + y1 * g.fw + x1];
    let correction = (t10 * (1.0 - fx) + t11 * fx) * fy + (t01 * fx + (1.0 - fx) * t00) * (1.0 - fy);
    samples[i] = vec2<f32>(v.x - correction, v.y);
}
