#include "cli/render/image_report.h"

#include <fmt/format.h>

#include "cli/render/header_report.h"
#include "cli/render/report_lines.h"
#include "core/diag/size_text.h"

namespace kd {
namespace {

std::string allocated_text(const AllocatedRanges& allocated, std::uint64_t size) {
    if (!allocated) return "not reported - the whole disk will be read";
    std::uint64_t total = 0;
    for (const ByteRange& r : *allocated)
        total += r.length();
    const double percent =
        size == 0 ? 0.0 : 100.0 * static_cast<double>(total) / static_cast<double>(size);
    const std::size_t count = allocated->size();
    return fmt::format("{} in {} region{} ({:.1f}% of the disk)", size_text(total), count,
                       count == 1 ? "" : "s", percent);
}

}  // namespace

std::string image_report(const DetectedImage& image, std::uint64_t size, std::uint32_t sector_size,
                         const AllocatedRanges& allocated, bool compressed) {
    const ImageFormatFacts& f = facts(image.format);
    std::string out = report_rule() + image.path + "\n";
    if (image.chosen) out += fmt::format("  → {}\n", *image.chosen);
    out += report_rule();
    out += report_line("Format", fmt::format("{}{} - {}", f.display_name,
                                             compressed ? ", compressed" : "", f.hypervisors));
    out += report_line("Virtual", virtual_size_text(size));
    out += report_line("On disk", file_size_text(image.length));
    out += report_line("Sectors", fmt::format("{} logical", sector_size));
    out += report_line("Allocated", allocated_text(allocated, size));
    return out;
}

}  // namespace kd
