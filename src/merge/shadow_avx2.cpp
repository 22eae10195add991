// The 256-bit build of the shadow iterations' collect_cells: eight samples of a source
// row placed, predicted and weighed at once, their cells' sums then added lane by lane in
// the portable build's order.
#include "base/error.hpp"
#include "base/os.hpp"
#include "merge/lanes_avx2.hpp"
#include "merge/shadow_kernel.hpp"

namespace quirn::detail {

#ifdef QUIRN_MERGE_AVX2
namespace {

using namespace avx2;

// texture_slope2 of eight lanes, operation for operation.
QUIRN_AVX2 inline __m256 texture_slope2_8(__m256 prev, __m256 here, __m256 next) {
    const __m256 a = next - here;
    const __m256 b = here - prev;
    return _mm256_set1_ps(2.0f) * (a * a + b * b);
}

// std::clamp(v, lo, hi) of eight lanes: max(v, lo) then min with hi, NaNs passing as
// they do there.
QUIRN_AVX2 inline __m256 clamp8(__m256 v, __m256 lo, __m256 hi) {
    const __m256 up = _mm256_blendv_ps(v, lo, _mm256_cmp_ps(v, lo, _CMP_LT_OQ));
    return _mm256_blendv_ps(up, hi, _mm256_cmp_ps(hi, up, _CMP_LT_OQ));
}

QUIRN_AVX2 void collect_rows(const PreparedFrame& frame, const Motion& motion, const ShadowSettings& s,
                             const Planes3& soft, CellPlanes& cells) {
    const TileGeometry& g = s.geometry;
    const size_t aw = frame.source.width();
    const size_t ah = frame.source.height();
    if (aw == 0 || ah == 0) return;
    const __m256 shot = _mm256_set1_ps(s.shot), read = _mm256_set1_ps(s.read);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 sign_bit = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int32_t>(0x80000000u)));
    Placer placer(frame, motion, g);
    alignas(32) float part[8], sure_l[8];
    for (size_t ly = 0; ly < ah; ++ly) {
        placer.start_row(ly, true, 0.0f, 0.0f);
        const size_t c_even = placer.c_even, c_odd = placer.c_odd;
        const size_t cy = ly / kCellSide;
        for (size_t lx = 0; lx < aw; lx += 8) {
            __m256 value, px, py, mask;
            placer.place(lx, value, px, py, mask);
            const unsigned bits = static_cast<unsigned>(_mm256_movemask_ps(mask));
            if (bits == 0) continue;
            // The portable build faults on such a colour at its first sample; so does this.
            QUIRN_ASSERT(c_even < 3 || (bits & 0x55u) == 0, "colour of a 2x2 position out of range");
            QUIRN_ASSERT(c_odd < 3 || (bits & 0xAAu) == 0, "colour of a 2x2 position out of range");
            const Windows w(px, py, mask, g);
            const __m256 pred = w.predict(soft, c_even, c_odd, mask);
            const __m256 e = value - pred;
            const __m256 level = _mm256_max_ps(_mm256_setzero_ps(), pred);
            const __m256 limit = robust_limit8(level, shot, read);
            const __m256 here = w.tap(soft, c_even, c_odd, 1, 1, mask);
            const __m256 slope2 = texture_slope2_8(w.tap(soft, c_even, c_odd, 1, 0, mask), here,
                                                   w.tap(soft, c_even, c_odd, 1, 2, mask)) +
                                  texture_slope2_8(w.tap(soft, c_even, c_odd, 0, 1, mask), here,
                                                   w.tap(soft, c_even, c_odd, 2, 1, mask));
            const __m256 flat = _mm256_set1_ps(kFlatShare) * level + read;
            const __m256 sure = one / (one + slope2 / (flat * flat));
            _mm256_store_ps(part, sure * clamp8(e, _mm256_xor_ps(limit, sign_bit), limit));
            _mm256_store_ps(sure_l, sure);
            // Each cell's sums in lane order, as the portable build adds them. The even and
            // the odd lanes go to the cells of two positions, whose sums are kept apart in
            // registers; the count of samples is a whole number, exact in a float, so it
            // takes the lanes at once.
            const size_t cx = lx / kCellSide;
            float& total_even = cells.total[placer.pos_even].at(cx, cy);
            float& total_odd = cells.total[placer.pos_odd].at(cx, cy);
            float& count_even = cells.count[placer.pos_even].at(cx, cy);
            float& count_odd = cells.count[placer.pos_odd].at(cx, cy);
            float te = total_even, to = total_odd, ce = count_even, co = count_odd;
            for (unsigned b = bits & 0x55u; b != 0; b &= b - 1) {
                const int l = __builtin_ctz(b);
                te += part[l];
                ce += sure_l[l];
            }
            for (unsigned b = bits & 0xAAu; b != 0; b &= b - 1) {
                const int l = __builtin_ctz(b);
                to += part[l];
                co += sure_l[l];
            }
            total_even = te;
            total_odd = to;
            count_even = ce;
            count_odd = co;
            cells.all.at(cx, cy) += static_cast<float>(__builtin_popcount(bits));
        }
    }
}

}  // namespace

bool collect_cells_vector(const PreparedFrame& frame, const Motion& motion, const ShadowSettings& s,
                          const ColorImage& soft_coef, CellPlanes& cells) {
    static const bool available = has_avx2();
    if (!available) return false;
    const TileGeometry& g = s.geometry;
    if (g.width > (1u << 20) || g.height > (1u << 20) || g.pixels() >= (size_t{1} << 30)) return false;
    const Planes3 soft{plane_ptrs(soft_coef)};
    collect_rows(frame, motion, s, soft, cells);
    return true;
}

#else

bool collect_cells_vector(const PreparedFrame&, const Motion&, const ShadowSettings&, const ColorImage&,
                          CellPlanes&) {
    return false;
}

#endif

}  // namespace quirn::detail
