/*
 * Builds a text report on a virtual disk image from headers that may each be absent. Every answer
 * becomes one labelled line, and a missing one is stated instead of dropped, so the report keeps
 * its shape. The parent section comes last and grows into a warning when the image cannot be used
 * alone.
 */
#include "cli/render/header_report.h"

#include <fmt/format.h>

#include "cli/render/report_lines.h"
#include "core/diag/size_text.h"
#include "core/parttable/guid_text.h"

namespace kd {
namespace {

constexpr const char* not_reported = "(not reported)";

// Calls `show` only when there is a value. Zero is a value: a block size of 0 prints "0 B", not
// the missing text.
template <class T, class Show>
std::string or_not_reported(const std::optional<T>& value, Show show) {
    return value ? show(*value) : std::string(not_reported);
}

std::string parent_lines(const ImageHeaders& h) {
    // Dependence is asked of the headers as a whole, not read from `parent`, so an image can need
    // a parent that was not named; that case is handled next.
    if (!h.depends_on_parent()) return report_line("Parent", "none - self-contained");
    std::string out = "\n  *** NOT SELF-CONTAINED ***\n";
    if (!h.parent) {
        out += report_line("Parent", "declared, but not reported");
    } else {
        out += report_line("Parent", h.parent->path);
        out += report_line("Resolved", h.parent->resolved ? "yes" : "NO - the parent is missing");
    }
    out += "  This image holds only the changes since its parent. Copying it\n";
    out += "  alone yields an unusable disk; the whole chain is required.\n";
    return out;
}

}  // namespace

std::string virtual_size_text(std::uint64_t bytes) {
    return fmt::format("{} / {} ({} bytes)", size_text(bytes), decimal_size_text(bytes),
                       grouped_count(bytes));
}

std::string file_size_text(std::uint64_t bytes) {
    return fmt::format("{} ({} bytes)", size_text(bytes), grouped_count(bytes));
}

std::string header_report(const std::string& path, const ImageHeaders& h) {
    std::string out = report_rule() + path + "\n" + report_rule();
    out += report_line("Format",
                       fmt::format("{} ({})",
                                   h.storage_type ? storage_type_text(*h.storage_type)
                                                  : "storage type not reported",
                                   h.provider_subtype ? provider_subtype_text(*h.provider_subtype)
                                                      : "subtype not reported"));
    out += report_line("Virtual", or_not_reported(h.virtual_size, virtual_size_text));
    out += report_line("On disk", or_not_reported(h.physical_size, file_size_text));
    // The logical size decides whether the line has an answer. If only the physical size is
    // missing, the logical one stands in for it: 512 alone reads "512 logical / 512 physical".
    out += report_line("Sectors",
                       h.logical_sector_size
                           ? fmt::format("{} logical / {} physical", *h.logical_sector_size,
                                         h.physical_sector_size.value_or(*h.logical_sector_size))
                           : std::string(not_reported));
    out += report_line("Block",
                       or_not_reported(h.block_size, [](std::uint32_t b) { return size_text(b); }));
    out += report_line("Identity", or_not_reported(h.identifier, guid_text));
    out += parent_lines(h);
    return out;
}

}  // namespace kd
