#include "core/copy/mismatch_probe.h"

#include <algorithm>
#include <cstring>

#include "core/image/zero_bytes.h"
#include "core/win/aligned_buffer.h"

namespace kd {

std::expected<void, CopyError> probe_mismatch(
    ImageSink& sink, std::uint64_t target_offset, std::span<const std::byte> source,
    std::span<const std::byte> target,
    const std::function<std::optional<CopyError>(std::span<std::byte>)>& reread_source,
    MismatchReport& report) {
    const std::size_t n = source.size();
    AlignedBuffer again(n);
    const auto span = again.bytes().first(n);
    if (auto e = reread_source(span)) return std::unexpected(*e);
    report.source_stable = std::memcmp(span.data(), source.data(), n) == 0;
    if (auto r = sink.read_at(target_offset, span); !r)
        return std::unexpected(read_error(target_offset, r.error(), ReadPhase::Verification));
    report.target_stable = std::memcmp(span.data(), target.data(), n) == 0;

    const std::size_t d =
        static_cast<std::size_t>(std::ranges::mismatch(source, target).in1 - source.begin());
    report.offset = target_offset + d;
    report.source_dump = hex_dump(source.subspan(std::min(d, n)));
    report.target_dump = hex_dump(target.subspan(std::min(d, n)));
    report.target_all_zero = is_all_zero(target);

    report.rewrite_took.reset();
    if (!sink.is_image()) {
        report.rewrite_took = false;
        if (sink.write_at(target_offset, source) && sink.read_at(target_offset, span))
            report.rewrite_took = std::memcmp(span.data(), source.data(), n) == 0;
    }
    report.short_writes = sink.short_writes();
    report.online_at = sink.online_at();
    return {};
}

}  // namespace kd
