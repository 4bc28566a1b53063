#include <fmt/format.h>

#include "core/copy/verify.h"
#include "core/text/shown_text.h"

namespace kd {

std::string mismatch_report_text(const MismatchReport& r) {
    std::string out = fmt::format("first difference at byte {}\n", r.offset);
    out += fmt::format("  in            {} \n", shown_text(r.region));
    out += fmt::format("  source        {} ({})\n", r.source_dump,
                       r.snapshot ? "VSS snapshot" : "live disk");
    out += fmt::format("  target        {}\n", r.target_dump);
    if (r.target_all_zero)
        out += "  the target chunk is entirely zero: the write was not persisted\n";
    if (r.source_stable && !r.target_stable) {
        out +=
            "  THE TARGET CHANGED between reads: another writer is active, or reads are not "
            "coherent with writes\n";
    } else if (r.source_stable && r.snapshot) {
        out +=
            "  both sides are stable across two reads: the target holds different bytes "
            "from the source\n";
    } else if (r.source_stable) {
        out +=
            "  this region was read from the live disk and may have changed during the "
            "copy\n";
    } else if (r.target_stable) {
        out += "  THE SOURCE CHANGED between reads: the snapshot is not stable\n";
    } else {
        out += "  both sides changed between reads\n";
    }
    if (!r.rewrite_took)
        out += "  the image is finished, so it was not rewritten to test this offset\n";
    else
        out += *r.rewrite_took ? "  the device does accept a write at this offset (rewriting and "
                            "re-reading matched)\n"
                          : "  the device will NOT take a write at this offset - rewriting and "
                            "re-reading still did not match\n";
    out += fmt::format("  short writes on the target this run: {}\n", r.short_writes);
    out += r.online_at ? fmt::format(
                             "  THE TARGET DISK CAME BACK ONLINE at byte {} - Windows "
                             "remounted the clone and wrote to it underneath us\n",
                             *r.online_at)
                       : "  the target stayed offline for the whole write\n";
    switch (r.record) {
        case CopyTimeRecord::Changed:
            out +=
                "  THE SOURCE HAS CHANGED since this chunk was copied - what was written was "
                "correct at the time, and the snapshot did not hold still\n";
            break;
        case CopyTimeRecord::None:
            out += "  no record of what the source held at copy time\n";
            break;
        case CopyTimeRecord::Same:
            out +=
                "  the source holds the same bytes now as when this chunk was copied, so the "
                "write is what went missing\n";
            break;
    }
    if (r.chunks_reexamined > 0) {
        out += fmt::format(
            "  {} of {} chunks from here on no longer match what was copied from "
            "them\n",
            r.chunks_changed, r.chunks_reexamined);
    }
    return out;
}

}  // namespace kd
