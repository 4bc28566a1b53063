/*
 * Turns the figures of a finished copy, verification or layout check into lines for the operator.
 * The functions return text and print nothing, so the caller decides where it goes. Optional lines
 * appear only when their count or condition applies, which keeps an uneventful run short.
 */
#include "core/copy/copy_summary.h"

#include <chrono>

#include <fmt/format.h>

#include "core/diag/size_text.h"

namespace kd {
namespace {

// Keeps the fraction: 1,500,000,000 ns becomes 1.5.
double seconds(std::chrono::nanoseconds d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

// `whole` tells a whole copy from a plan copy and admits the lines about skipped and allocated
// space. Transfer troubles come from the sink itself, not from `stats`.
std::vector<std::string> copy_summary_lines(const CopyStats& stats, bool whole,
                                            const ImageSink& sink) {
    std::vector<std::string> lines;
    const double elapsed = seconds(stats.elapsed);
    std::string rate;
    // With no measured time the rate is left out, because the quotient could not be converted to
    // an integer. It counts written bytes over the whole run, so a pass that finds much unchanged
    // shows a low rate.
    if (elapsed > 0) {
        rate = fmt::format(" ({}/s)", size_text(static_cast<std::uint64_t>(
                                          static_cast<double>(stats.written_bytes) / elapsed)));
    }
    lines.push_back(
        fmt::format("  wrote {} in {:.1f}s{}", size_text(stats.written_bytes), elapsed, rate));
    // Remembered so that the next line can say "more" when it follows this one.
    const bool empty_line = whole && stats.empty_bytes != 0;
    if (empty_line) {
        lines.push_back(
            fmt::format("  skipped {} the source reports as empty", size_text(stats.empty_bytes)));
    }
    // A plan copy to a new image counts such blocks too, but `whole` keeps them out of its
    // summary.
    if (whole && stats.zero_skipped_bytes != 0) {
        lines.push_back(
            fmt::format("  skipped {}{} that read back as zeros, so nothing was written there",
                        size_text(stats.zero_skipped_bytes), empty_line ? " more" : ""));
    }
    // Needs a reported allocation and a smaller written total: 60 GiB written of 100 GiB allocated
    // is explained, an equal amount is not mentioned.
    if (whole && stats.allocated_bytes && stats.written_bytes < *stats.allocated_bytes) {
        lines.push_back(
            fmt::format("  that is less than the {} estimated, because the estimate "
                        "counts",
                        size_text(*stats.allocated_bytes)));
        lines.push_back("  blocks the source allocated but never filled. Not an error.");
    }
    // These need not add up to the elapsed time, since a plan copy reads on a separate thread
    // while it writes.
    lines.push_back(fmt::format("  read {:.1f}s, write {:.1f}s, offline check {:.1f}s",
                                seconds(stats.read_time), seconds(stats.write_time),
                                seconds(stats.offline_check_time)));
    if (sink.short_writes() != 0) {
        lines.push_back(fmt::format("  {} write(s) were resumed after a partial transfer.",
                                    sink.short_writes()));
    }
    if (sink.reconnects() != 0) {
        lines.push_back(fmt::format("  the network dropped {} time(s) and was re-established.",
                                    sink.reconnects()));
        lines.push_back("  Each transfer resumed at the byte it had reached; no data was lost.");
    }
    // Tests for presence, not value, so a disk that came online at byte 0 is still reported.
    if (auto at = sink.online_at()) {
        lines.push_back(
            fmt::format("  WARNING: the target disk came back online at byte {}.", *at));
        lines.push_back("           Windows may have written to the target during the clone.");
    }
    return lines;
}

// `zeroed_bytes` is passed in separately and decides the claim: "exactly" would be untrue once
// excluded files were written as zeros, so the wording then narrows to the copied ranges.
std::vector<std::string> verify_success_lines(const VerifyResult& result,
                                              std::uint64_t zeroed_bytes) {
    std::vector<std::string> lines;
    const double elapsed = seconds(result.elapsed);
    if (zeroed_bytes == 0) {
        lines.push_back(
            fmt::format("  verified {} in {:.1f}s: the target matches the source "
                        "exactly.",
                        size_text(result.verified_bytes), elapsed));
    } else {
        lines.push_back(
            fmt::format("  verified {} in {:.1f}s: the target matches the source "
                        "over every copied range.",
                        size_text(result.verified_bytes), elapsed));
        lines.push_back(
            fmt::format("  {} of excluded files was written as zeros and differs by "
                        "design.",
                        size_text(zeroed_bytes)));
    }
    if (result.empty_bytes > 0) {
        lines.push_back(
            fmt::format("  the remaining {} was also read back and is empty on both "
                        "sides.",
                        size_text(result.empty_bytes)));
    }
    return lines;
}

std::vector<std::string> layout_passed_lines() {
    return {"Layout check passed: partition table, backup table and each partition's",
            "boot sector match the source."};
}

// `failure` continues the sentence begun here, so it has to read as a clause after "but".
std::vector<std::string> layout_failed_lines(const std::string& failure) {
    return {"error: the copy finished, but " + failure,
            "The target is not usable. Do not rely on it."};
}

}  // namespace kd
