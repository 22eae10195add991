/*
 * Runs one merge job on the graphics processor through WebGPU and copies the results back into
 * ordinary images. merge_on_gpu flattens the frames with pack_gpu_frames, checks the sizes against
 * the device's limits and hands both to run_gpu_passes. That function makes the buffers, records
 * the passes into a single command buffer, submits it, and then waits and reads back. An Attempt
 * owns the device objects, so an early return releases them as well. Failures go to
 * report_gpu_failure, and the shared flag GPU_FAILED is looked at before the work and again after
 * it; the caller then gets an empty optional.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>

#if !defined(_WIN32)
#include <sys/mman.h>
#include <sys/resource.h>
#endif

#include "base/error.hpp"
#include "gpu/gpu.hpp"
#include "gpu/wait.hpp"

namespace quirn {
namespace {

// A window's work takes seconds on a software device; a wait this long means it is stuck.
constexpr uint64_t kAttemptWaitNs = 300'000'000'000ull;

// Floats of a sample in the samples buffer: value and noise word.
constexpr size_t kSampleFloats = 2;

// The frames buffer is one array of 32-bit words holding integers and floats together, so a float
// goes in by its bit pattern: 1.0f becomes 0x3F800000, not the integer 1.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// The range check stands before the cast, because the cast alone would keep just the low 32 bits
// of a larger size.
uint32_t word(size_t v) {
    QUIRN_ASSERT(v <= UINT32_MAX, "a size beyond 32 bits for the graphics processor");
    return static_cast<uint32_t>(v);
}

// Rounds up so that a last, partly filled group is still run: 17 items in groups of 8 give 3. Zero
// items give 0, which dispatch() skips.
uint32_t groups(size_t n, size_t per) { return word((n + per - 1) / per); }

#if !defined(_WIN32)
// Mesa's software device maps each allocation of its memory into the process and, when
// a limit on address space (ulimit -v) makes that fail, hands out the failed mapping as
// memory, which crashes at its first use. So under such a limit each buffer of a
// software device is made only when that much address space is free (twice for one
// made with contents, which goes through a staging copy, and some room for the
// library's own blocks); the check and the making are one step for all attempts.
std::mutex software_memory_mutex;

// A failed query counts as no limit. The soft limit, rlim_cur, is the one the system enforces.
bool address_space_limited() {
    struct rlimit lim {};
    return getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY;
}

// Finds out by trying: it reserves the range without access rights, which commits no memory, and
// gives it back at once. The answer holds only until something else maps memory, so the caller
// must keep the lock until its buffer is made.
bool address_space_free(uint64_t bytes) {
    void* p = mmap(nullptr, static_cast<size_t>(bytes), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    munmap(p, static_cast<size_t>(bytes));
    return true;
}
#endif

// A mapped range the library handed out: none, or the failed mapping of a driver that
// did not notice its failure.
bool usable_range(const void* p) { return p != nullptr && p != reinterpret_cast<const void*>(~uintptr_t{0}); }

// The buffers, bind groups and encoder of one attempt, released however it ends. The
// first buffer or bind group that cannot be made fails the attempt (reported); after
// that nothing more is made.
struct Attempt {
    // Held by reference, so the context must outlive the attempt.
    const GpuContext& ctx;
    bool failed = false;
    std::vector<wgpu::Buffer> buffers;
    std::vector<wgpu::BindGroup> groups;
    wgpu::CommandEncoder encoder = nullptr;
    // Set only between begin_pass and end_pass, so the destructor can release a pass that was left
    // open.
    wgpu::ComputePassEncoder pass = nullptr;
    wgpu::CommandBuffer commands = nullptr;

    explicit Attempt(const GpuContext& c) : ctx(c) {}
    // Releases the users before the things they use: pass, commands and encoder, then bind groups,
    // then buffers. bufferDestroy frees a buffer's memory right away, where a release alone would
    // wait for the last reference to go.
    ~Attempt() {
        const wgpu::Api* a = ctx.api;
        if (pass) a->computePassEncoderRelease(pass);
        if (commands) a->commandBufferRelease(commands);
        if (encoder) a->commandEncoderRelease(encoder);
        for (auto g : groups) a->bindGroupRelease(g);
        for (auto b : buffers) {
            a->bufferDestroy(b);
            a->bufferRelease(b);
        }
    }

    // Only the first reason is reported; later failures of the same attempt just leave the flag
    // set.
    void fail(std::string_view reason) {
        if (!failed) report_gpu_failure(reason);
        failed = true;
    }

    // A buffer of at least 4 bytes, zeros or the given bytes; null once the attempt failed.
    wgpu::Buffer buffer(uint64_t size, wgpu::Flags usage, const void* contents = nullptr) {
        // Lets run_gpu_passes ask for its buffers one after another without a check on each, and
        // look at failed once at the end.
        if (failed) return nullptr;
        wgpu::BufferDescriptor d;
        d.usage = usage;
        // WebGPU does not allow an empty binding, so a job without samples still gets small
        // buffers it can bind.
        d.size = std::max<uint64_t>(size, 4);
        // Mapping at creation lets the contents be written without a map or copy usage flag on the
        // buffer. Without contents WebGPU hands the buffer out as zeros.
        d.mappedAtCreation = contents != nullptr && size > 0;
        wgpu::Buffer b = nullptr;
#if !defined(_WIN32)
        if (ctx.software && address_space_limited()) {
            std::lock_guard lock(software_memory_mutex);
            // A buffer of 1 MiB made with contents needs 2 * 1 MiB + 64 MiB = 66 MiB of free
            // address space, one without contents 65 MiB.
            if (!address_space_free((d.mappedAtCreation ? 2 : 1) * d.size + (64u << 20))) {
                // The same words as pop_scopes uses for an out-of-memory error, so both ways of
                // running out are reported alike.
                fail("Out of Memory");
                return nullptr;
            }
            b = ctx.api->deviceCreateBuffer(ctx.device, &d);
        } else
#endif
            b = ctx.api->deviceCreateBuffer(ctx.device, &d);
        if (b == nullptr) {
            fail("a buffer could not be made");
            return nullptr;
        }
        // Recorded before the mapping is tried, so that the destructor also frees a buffer whose
        // mapping fails.
        buffers.push_back(b);
        if (d.mappedAtCreation) {
            void* p = ctx.api->bufferGetMappedRange(b, 0, static_cast<size_t>(d.size));
            if (!usable_range(p)) {
                fail("a buffer could not be mapped");
                return nullptr;
            }
            // Copies size bytes, not d.size: below the 4-byte minimum the source is shorter than
            // the buffer.
            if (contents != nullptr) std::memcpy(p, contents, static_cast<size_t>(size));
            // A buffer that is still mapped may not be used by a submit.
            ctx.api->bufferUnmap(b);
        }
        return b;
    }

    // The position in the array is the binding number, so the order of the ten buffers has to
    // match ctx.layout and the shader's declarations.
    wgpu::BindGroup bind(const std::array<wgpu::Buffer, 10>& b) {
        if (failed) return nullptr;
        std::array<wgpu::BindGroupEntry, 10> e{};
        for (uint32_t i = 0; i < 10; ++i) {
            e[i].binding = i;
            e[i].buffer = b[i];
        }
        wgpu::BindGroupDescriptor d;
        d.layout = ctx.layout;
        d.entryCount = e.size();
        d.entries = e.data();
        wgpu::BindGroup g = ctx.api->deviceCreateBindGroup(ctx.device, &d);
        if (g == nullptr) {
            fail("a bind group could not be made");
            return nullptr;
        }
        groups.push_back(g);
        return g;
    }

    // Needs an open pass with its bind group set. A zero count records nothing, so a job without
    // frames simply leaves out its per-frame passes.
    void dispatch(GpuPipeline p, uint32_t x, uint32_t y, uint32_t z) {
        if (x == 0 || y == 0 || z == 0) return;
        ctx.api->computePassEncoderSetPipeline(pass, ctx.pipelines[p]);
        ctx.api->computePassEncoderDispatchWorkgroups(pass, x, y, z);
    }

    // The group stays bound for the dispatches that follow, until another is set in its place; the
    // step loop in run_gpu_passes relies on this.
    void begin_pass(wgpu::BindGroup g) {
        pass = ctx.api->commandEncoderBeginComputePass(encoder, nullptr);
        ctx.api->computePassEncoderSetBindGroup(pass, 0, g, 0, nullptr);
    }

    // Clearing the pointer keeps the destructor from releasing the pass a second time.
    void end_pass() {
        ctx.api->computePassEncoderEnd(pass);
        ctx.api->computePassEncoderRelease(pass);
        pass = nullptr;
    }
};

// Lays the three planes one after another as 4-byte floats. A 2 by 2 image has n = 4 and gives 48
// bytes, with planes at bytes 0, 16 and 32; planes_from_readback reads the same layout.
std::vector<uint8_t> plane_bytes(const ColorImage& im) {
    const size_t n = im.width() * im.height();
    std::vector<uint8_t> out(12 * n);
    for (size_t c = 0; c < 3; ++c) std::memcpy(out.data() + 4 * n * c, im[c].data.data(), 4 * n);
    return out;
}


// What one attempt brings back. The picture part holds the three image planes and then the three
// noise planes, copied whether or not the job has signs.
struct Readback {
    std::vector<float> picture;  // 6n floats
    std::vector<float> samples;  // 2S floats, with keep_samples
};

// Maps a read-back buffer and copies it out; false when the mapping failed.
bool read_mapped(const GpuContext& ctx, wgpu::Buffer b, wgpu::Future f, bool& waited, size_t bytes,
                 std::vector<float>& out, const int& status) {
    // The map callback writes status during this wait, which is why status comes by reference and
    // is read only afterwards.
    waited = wait_for(ctx.api, ctx.instance, f, kAttemptWaitNs);
    if (!waited || status != static_cast<int>(wgpu::kMapAsyncSuccess)) return false;
    // Asks for the same range that was mapped, at least 4 bytes even when there is nothing to
    // copy.
    const void* p = ctx.api->bufferGetConstMappedRange(b, 0, std::max<size_t>(bytes, 4));
    if (!usable_range(p)) return false;
    out.resize(bytes / 4);
    std::memcpy(out.data(), p, bytes);
    ctx.api->bufferUnmap(b);
    return true;
}

// Records the shadow iterations and then the steps on the picture, submits them together and
// blocks until the results are copied out. Each error scope pushed here must be popped on every
// way out, or the device's scope stack would no longer match for later users.
std::optional<Readback> run_gpu_passes(const GpuContext& ctx, const GpuJob& job, const GpuPacked& packed) {
    const wgpu::Api* api = ctx.api;
    const size_t frames = job.frames.size();
    const size_t tw = job.picture->width(), th = job.picture->height();
    const size_t sw = job.start->width(), sh = job.start->height();
    const size_t n = tw * th;
    const size_t m = sw * sh;
    const size_t S = packed.samples.size() / kSampleFloats;
    // One dispatch covers all frames, with the frame as its z index, so x and y must reach over
    // the largest extents: views of 40 by 10 and 20 by 30 give 40 by 30.
    size_t aw_max = 0, ah_max = 0;
    for (const auto& f : job.frames) {
        aw_max = std::max(aw_max, f.x1 - f.x0);
        ah_max = std::max(ah_max, f.y1 - f.y0);
    }

    // WebGPU reports most errors through scopes, not return values. Scopes nest, so the pops
    // answer in reverse: internal, out of memory, validation.
    api->devicePushErrorScope(ctx.device, wgpu::kErrorFilterValidation);
    api->devicePushErrorScope(ctx.device, wgpu::kErrorFilterOutOfMemory);
    api->devicePushErrorScope(ctx.device, wgpu::kErrorFilterInternal);
    auto pop_scopes = [&] {
        for (int i = 0; i < 3; ++i) {
            const ScopeResult r = pop_error_scope(api, ctx.instance, ctx.device, kAttemptWaitNs);
            if (!r.waited)
                report_gpu_failure("an error scope of the graphics processor was not answered in time");
            else if (r.error)
                report_gpu_failure(r.type == wgpu::kErrorTypeOutOfMemory ? std::string("Out of Memory") : r.message);
        }
    };

    Attempt a(ctx);
    using namespace wgpu;
    const PassSettings shadow_settings = pass_settings(job, 0, true);
    const Buffer shadow_p = a.buffer(sizeof(PassSettings), kUsageStorage, &shadow_settings);
    const Buffer f_buf = a.buffer(4 * packed.frames.size(), kUsageStorage, packed.frames.data());
    const Buffer samples = a.buffer(4 * kSampleFloats * S, kUsageStorage | kUsageCopySrc, packed.samples.data());
    const Buffer errors = a.buffer(8 * S, kUsageStorage);
    const auto picture_bytes = plane_bytes(*job.picture);
    const Buffer image = a.buffer(12 * n, kUsageStorage | kUsageCopySrc, picture_bytes.data());
    const Buffer noise = a.buffer(12 * n, kUsageStorage | kUsageCopySrc);
    const Buffer image_coef = a.buffer(12 * n, kUsageStorage);
    const Buffer noise_coef = a.buffer(12 * n, kUsageStorage);
    const auto start_bytes = plane_bytes(*job.start);
    // Serves only as a copy source and is not bound to the shader, so the uploaded picture stays
    // intact while soft is refilled from it.
    const Buffer start_copy = a.buffer(12 * m, kUsageCopySrc, start_bytes.data());
    const Buffer soft = a.buffer(12 * m, kUsageStorage | kUsageCopyDst);
    const Buffer soft_coef = a.buffer(12 * m, kUsageStorage);
    const Buffer cells = a.buffer(4 * packed.cells, kUsageStorage);
    const Buffer cells_mid = a.buffer(4 * packed.cells, kUsageStorage);
    // A buffer that can be mapped for reading may otherwise only be a copy target, so results go
    // from the storage buffers through this one. It has room for 12n bytes of image and 12n of
    // noise.
    const Buffer readback = a.buffer(24 * n, kUsageMapRead | kUsageCopyDst);
    const Buffer sample_readback =
        job.keep_samples ? a.buffer(4 * kSampleFloats * S, kUsageMapRead | kUsageCopyDst) : nullptr;

    // Takes the same ten slots as the step groups, with soft and soft_coef in the places of image
    // and image_coef. Frames, samples, errors and cells are shared, so what the shadow passes
    // leave there is what the steps find.
    const BindGroup shadow_group = a.bind(
        {shadow_p, f_buf, samples, errors, soft, noise, soft_coef, noise_coef, cells, cells_mid});
    // All steps go out in one submit, so a single settings buffer could not change between them.
    // Each step gets its own: passes = 3 makes four groups, for steps 0 to 3.
    std::vector<BindGroup> step_groups;
    for (size_t s = 0; s <= job.passes; ++s) {
        const PassSettings settings = pass_settings(job, s, false);
        const Buffer p = a.buffer(sizeof(PassSettings), kUsageStorage, &settings);
        step_groups.push_back(
            a.bind({p, f_buf, samples, errors, image, noise, image_coef, noise_coef, cells, cells_mid}));
    }

    if (!a.failed) {
        a.encoder = api->deviceCreateCommandEncoder(ctx.device, nullptr);
        if (a.encoder == nullptr) a.fail("a command encoder could not be made");
    }
    // The one check for all the buffers and groups above. Nothing has been submitted yet, so
    // popping the scopes is all that is left to do.
    if (a.failed) {
        pop_scopes();
        return std::nullopt;
    }
    const uint32_t fr = word(frames);
    const uint32_t rx = groups(aw_max, kGroupPixels), ry = groups(ah_max, kGroupPixels);
    // The cell passes run in squares of cells.
    const uint32_t cx = groups(cells_across(aw_max), kGroupCells), cy = groups(cells_across(ah_max), kGroupCells);
    for (size_t it = 0; it < job.shadow_iterations; ++it) {
        // Each iteration starts from the starting picture again.
        api->commandEncoderCopyBufferToBuffer(a.encoder, start_copy, 0, soft, 0, 12 * m);
        // Copies cannot be recorded inside a compute pass, so each iteration opens a pass of its
        // own after its copy. Within the pass the dispatches take effect in the order recorded,
        // each seeing the writes of those before it.
        a.begin_pass(shadow_group);
        a.dispatch(kResidual, rx, ry, fr);
        a.dispatch(kGather, groups(sw, kGroupPixels), groups(sh, kGroupPixels), 1);
        // The lines of the three planes are counted as one stack: a height of 100 gives 300 rows.
        // The columns are counted likewise from the width.
        a.dispatch(kRows, groups(3 * sh, kGroupLine), 1, 1);
        a.dispatch(kColumns, groups(3 * sw, kGroupLine), 1, 1);
        a.dispatch(kCollect, cx, cy, fr);
        // Each cell has nine values, as counted in pack_gpu_frames, and each is blurred as a layer
        // of its own: 5 frames give 45 layers.
        a.dispatch(kBlurDown, cx, cy, word(9 * frames));
        a.dispatch(kBlurAcross, cx, cy, word(9 * frames));
        a.dispatch(kFix, cx, cy, fr);
        a.dispatch(kApply, rx, ry, fr);
        a.end_pass();
    }
    // With signs the three noise planes go through the row and column passes along with the three
    // image planes.
    const size_t planes = job.with_signs ? 6 : 3;
    // Step 0 has no row or column passes. With passes = 2 the order is residual, gather, and then
    // twice rows, columns, residual, gather.
    a.begin_pass(step_groups[0]);
    a.dispatch(kResidual, rx, ry, fr);
    a.dispatch(kGather, groups(tw, kGroupPixels), groups(th, kGroupPixels), 1);
    for (size_t s = 1; s <= job.passes; ++s) {
        api->computePassEncoderSetBindGroup(a.pass, 0, step_groups[s], 0, nullptr);
        a.dispatch(kRows, groups(planes * th, kGroupLine), 1, 1);
        a.dispatch(kColumns, groups(planes * tw, kGroupLine), 1, 1);
        a.dispatch(kResidual, rx, ry, fr);
        a.dispatch(kGather, groups(tw, kGroupPixels), groups(th, kGroupPixels), 1);
    }
    a.end_pass();
    // Image and noise land one behind the other: with n = 100 the image takes bytes 0 to 1199 and
    // the noise 1200 to 2399.
    api->commandEncoderCopyBufferToBuffer(a.encoder, image, 0, readback, 0, 12 * n);
    api->commandEncoderCopyBufferToBuffer(a.encoder, noise, 0, readback, 12 * n, 12 * n);
    if (job.keep_samples && S > 0)
        api->commandEncoderCopyBufferToBuffer(a.encoder, samples, 0, sample_readback, 0, 4 * kSampleFloats * S);
    a.commands = api->commandEncoderFinish(a.encoder, nullptr);
    // The submit has to come before the map requests below, since a buffer waiting to be mapped
    // may not be used by a submit. The mappings then complete only after this work.
    api->queueSubmit(ctx.queue, 1, &a.commands);

    struct Done {
        int status = 0;
    } done;
    CallbackInfo<QueueWorkDoneCallback> dcb;
    dcb.mode = kCallbackModeWaitAnyOnly;
    // The library takes a plain function pointer, so the lambda captures nothing and gets its
    // target through userdata1.
    dcb.callback = [](uint32_t status, StringView, void* u1, void*) {
        static_cast<Done*>(u1)->status = static_cast<int>(status);
    };
    dcb.userdata1 = &done;
    const Future done_future = api->queueOnSubmittedWorkDone(ctx.queue, dcb);

    // Both mappings report into one flag: clear when either failed.
    int map_status = 0, sample_map_status = 0;
    // Starts a mapping for reading whose callback stores the outcome through status. Each call
    // needs its own variable, which must live until its future has been waited on.
    auto map = [&](Buffer b, size_t bytes, int* status) {
        CallbackInfo<BufferMapCallback> cb;
        cb.mode = kCallbackModeWaitAnyOnly;
        cb.callback = [](uint32_t st, StringView, void* u1, void*) { *static_cast<int*>(u1) = static_cast<int>(st); };
        cb.userdata1 = status;
        return api->bufferMapAsync(b, kMapRead, 0, std::max<size_t>(bytes, 4), cb);
    };
    const Future map_future = map(readback, 24 * n, &map_status);
    const Future sample_map_future =
        job.keep_samples ? map(sample_readback, 4 * kSampleFloats * S, &sample_map_status) : Future{};

    // Popped only now, so that errors from recording, submitting and asking for the mappings fall
    // inside the scopes too.
    pop_scopes();
    // A failure here is reported but does not return; the flag checked at the end decides whether
    // the result counts.
    if (!wait_for(api, ctx.instance, done_future, kAttemptWaitNs))
        report_gpu_failure("the wait for the graphics processor's work failed or timed out");
    else if (done.status != static_cast<int>(kQueueWorkDoneSuccess))
        report_gpu_failure("the graphics processor's work did not complete");

    Readback out;
    bool waited = false, sample_waited = true;
    bool mapped = read_mapped(ctx, readback, map_future, waited, 24 * n, out.picture, map_status);
    // The call stands left of the && so that the samples' mapping is waited for even when the
    // picture's has failed.
    if (job.keep_samples)
        mapped = read_mapped(ctx, sample_readback, sample_map_future, sample_waited, 4 * kSampleFloats * S, out.samples,
                             sample_map_status) && mapped;
    if (!mapped) report_gpu_failure("results could not be read back");
    // A failure anywhere, also in another attempt meanwhile, spoils this result too.
    if (GPU_FAILED.load()) return std::nullopt;
    return out;
}

// Reads 3 * w * h floats from f, plane after plane, so the caller picks image or noise by where f
// points.
ColorImage planes_from_readback(const float* f, size_t w, size_t h) {
    const size_t n = w * h;
    std::array<Plane, 3> p;
    for (size_t c = 0; c < 3; ++c) {
        p[c] = Plane(w, h);
        std::memcpy(p[c].data.data(), f + c * n, 4 * n);
    }
    return ColorImage(std::move(p[0]), std::move(p[1]), std::move(p[2]));
}

// Undoes the sample packing of pack_gpu_frames, so it must walk the frames in the same order. The
// index at runs on across frames: after a frame of 6 samples the next starts at pair 6, float 12.
// Values equal to kSkip become NaN again, and the noise word is dropped.
std::vector<std::vector<float>> split_readback(const GpuJob& job, const std::vector<float>& pairs) {
    std::vector<std::vector<float>> out;
    size_t at = 0;
    for (const auto& f : job.frames) {
        std::vector<float> v(f.samples.size());
        for (size_t i = 0; i < v.size(); ++i, ++at) {
            const float x = pairs[kSampleFloats * at];
            v[i] = x == kSkip ? std::numeric_limits<float>::quiet_NaN() : x;
        }
        out.push_back(std::move(v));
    }
    return out;
}

}  // namespace

// Flattens all frames into two arrays: the samples as pairs of value and noise word, and the
// 32-bit words that describe the frames. Those words are one block per frame, followed by two
// place words per sample, x before y. Frames keep the job's order throughout, which split_readback
// depends on.
GpuPacked pack_gpu_frames(const GpuJob& job) {
    GpuPacked p;
    size_t total = 0;
    for (const auto& f : job.frames) total += f.samples.size();
    p.samples.reserve(kSampleFloats * total);
    p.frames.reserve(16 * job.frames.size() + 2 * total);
    // Running offsets into the buffers shared by all frames: after a first view of 10 by 8
    // samples, the second frame's first_sample is 80.
    size_t first_sample = 0, first_cell = 0;
    for (const auto& f : job.frames) {
        // Checked before the subtractions below, which would wrap to huge unsigned sizes.
        QUIRN_ASSERT(f.x1 >= f.x0 && f.y1 >= f.y0, "a frame view with an inverted source");
        const size_t aw = f.x1 - f.x0, ah = f.y1 - f.y0;
        QUIRN_ASSERT(f.samples.size() == aw * ah, "a frame view holds fewer samples than its source");
        QUIRN_ASSERT(f.signs.empty() || f.signs.size() == f.samples.size(),
                     "a frame view lacks the signs of some samples");
        const size_t fw = cells_across(aw), fh = cells_across(ah);
        const std::array<uint32_t, 8> head = {word(f.x0), word(f.y0), word(aw), word(ah),
                                              word(first_sample), word(first_cell), word(fw), word(fh)};
        p.frames.insert(p.frames.end(), head.begin(), head.end());
        for (double m : f.motion.m) p.frames.push_back(bits(static_cast<float>(m)));
        for (size_t i = 0; i < f.samples.size(); ++i) {
            const float v = f.samples[i];
            // Shader compilers may assume that NaN never occurs, so a missing sample travels as
            // the ordinary number kSkip.
            p.samples.push_back(std::isnan(v) ? kSkip : v);
            p.samples.push_back(f.signs.empty() ? 0.0f : static_cast<float>(f.signs[i]));
        }
        first_sample += aw * ah;
        first_cell += 9 * fw * fh;
    }
    p.cells = first_cell;
    // The places follow the words of all frames, in the order of the samples.
    const double half = static_cast<double>(job.width) / 2;
    // Only the centre uses the half height. Both axes are divided by the half width, so a unit is
    // equally long in x and y: at 4000 by 3000, row 0 gives v = -1500 / 2000 = -0.75.
    const double half_h = static_cast<double>(job.height) / 2;
    const double zoom = static_cast<double>(job.scale);
    for (const auto& f : job.frames) {
        for (size_t qy = f.y0; qy < f.y1; ++qy) {
            const double v = (static_cast<double>(qy) - half_h) / half;
            const double oy = static_cast<double>(qy) - static_cast<double>(job.y0);
            for (size_t qx = f.x0; qx < f.x1; ++qx) {
                // The place as the processor's passes compute it, operation for operation.
                const auto d = f.motion.displacement_uv((static_cast<double>(qx) - half) / half, v);
                // The half pixels keep pixel centres aligned under scaling: 10 pixels from the
                // tile's edge, without displacement and at zoom 2, gives 10.5 * 2 - 0.5 = 20.5.
                // The sum is done in double and narrowed last.
                p.frames.push_back(bits(static_cast<float>(
                    (static_cast<double>(qx) - static_cast<double>(job.x0) + d[0] + 0.5) * zoom - 0.5)));
                p.frames.push_back(bits(static_cast<float>((oy + d[1] + 0.5) * zoom - 0.5)));
            }
        }
    }
    return p;
}

// Fills the settings for one step. The shadow variant works on the starting picture with its own
// sigma and a zoom of 1, and ignores step.
PassSettings pass_settings(const GpuJob& job, size_t step, bool shadow) {
    const ColorImage& tile = shadow ? *job.start : *job.picture;
    const float sigma = shadow ? kSoftSigma : job.sigma;
    PassSettings p;
    p.tile_width = word(tile.width());
    p.tile_height = word(tile.height());
    p.frames = word(job.frames.size());
    p.step = shadow ? 0 : word(step);
    // Steps 0 and 1 run without it; it is on from step 2 onwards.
    p.robust = !shadow && step > 1 ? 1 : 0;
    p.with_noise = !shadow && job.with_signs ? 1 : 0;
    // The reach and the fall below must come from the same sigma.
    p.reach = word(splat_reach(sigma));
    p.x0 = word(job.x0);
    p.y0 = word(job.y0);
    for (size_t i = 0; i < 4; ++i) p.cfa[i] = word(job.cfa[i]);
    p.zoom = shadow ? 1.0f : static_cast<float>(job.scale);
    p.noise_shot = job.noise.shot;
    p.noise_read = job.noise.read;
    p.fall = splat_fall(sigma);
    p.floor = job.floor;
    // Halved in floating point, so an odd width keeps its half: 4001 gives 2000.5, the same centre
    // pack_gpu_frames uses.
    p.half_width = static_cast<float>(static_cast<double>(job.width) * 0.5);
    p.half_height = static_cast<float>(static_cast<double>(job.height) * 0.5);
    p.soft = shadow ? 1 : 0;
    p.light_cells = job.light_cells;
    return p;
}

// An empty result means there is no picture from the graphics processor: no context, an earlier
// failure, a tile too large or a failed attempt.
std::optional<GpuResult> merge_on_gpu(const GpuJob& job) {
    const auto& ctx = gpu_context();
    if (!ctx || GPU_FAILED.load()) return std::nullopt;
    QUIRN_ASSERT(job.picture != nullptr && job.start != nullptr, "a job for the graphics processor without its pictures");
    const GpuPacked packed = pack_gpu_frames(job);
    const size_t n = job.picture->width() * job.picture->height();
    const size_t S = packed.samples.size() / kSampleFloats;

    wgpu::Limits limits{};
    if (ctx->api->deviceGetLimits(ctx->device, &limits) != wgpu::kStatusSuccess) {
        report_gpu_failure("the limits of the graphics processor could not be read");
        return std::nullopt;
    }
    // The storage buffers must be within both the size limit and the binding limit, so the smaller
    // one counts.
    const uint64_t room = std::min(limits.maxStorageBufferBindingSize, limits.maxBufferSize);
    // A tile of 1000 by 1000 pixels needs 24 MB for its read-back. Ten views of a million samples
    // need 80 MB of samples, and slightly more for the frame words, which hold two places per
    // sample plus the frames' blocks.
    if (std::max<uint64_t>({8 * S, 24 * n, 4 * packed.frames.size()}) > room) {
        report_gpu_failure("a tile does not fit in its memory");
        return std::nullopt;
    }

    std::optional<Readback> rb;
    {
        // Lives only for this block, so the entry is given up before the results are unpacked.
        const GpuGate::Entry entry(GPU_USERS);
        rb = run_gpu_passes(*ctx, job, packed);
    }
    if (!rb) return std::nullopt;

    GpuResult r;
    const size_t tw = job.picture->width(), th = job.picture->height();
    r.picture = planes_from_readback(rb->picture.data(), tw, th);
    // The noise starts 3n floats in, which is the 12n bytes of the copy in run_gpu_passes.
    if (job.with_signs) r.noise = planes_from_readback(rb->picture.data() + 3 * n, tw, th);
    if (job.keep_samples) r.samples = split_readback(job, rb->samples);
    return r;
}

}  // namespace quirn
