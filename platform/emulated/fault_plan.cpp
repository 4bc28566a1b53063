#include "platform/emulated/fault_plan.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/emulated/console_signals.h"

namespace kd::emulated {
namespace {

// Whether `file` is `scope` or lies inside it.
bool within(const std::filesystem::path& file, const std::filesystem::path& scope) {
    auto f = file.begin();
    for (const auto& part : scope) {
        if (part.empty()) continue;  // a trailing separator
        if (f == file.end() || *f != part) return false;
        ++f;
    }
    return true;
}

bool hits(const FaultTarget& fault, const FaultTarget& target) {
    if (fault.disk) return target.disk == fault.disk;
    return !target.disk && !target.file.empty() && target.file == fault.file;
}

// Whether [offset, offset + length) touches [start, start + span).
bool touches(std::uint64_t offset, std::uint64_t length, std::uint64_t start, std::uint64_t span) {
    if (length == 0 || span == 0) return false;
    return offset >= start ? offset - start < span : start - offset < length;
}

// Whether a transfer of `length` bytes at `offset` covers byte `at` or lies beyond it.
bool reaches(std::uint64_t offset, std::uint64_t length, std::uint64_t at) {
    return length > 0 && (offset > at || at - offset < length);
}

}  // namespace

FaultPlan::FaultPlan(FaultDescription faults, const MachineClock& clock)
    : faults_(std::move(faults)), clock_(clock) {
    for (const NetworkOutage& o : faults_.network_outages) {
        outage_starts_.push_back(o.at_byte ? std::nullopt
                                           : std::optional<std::int64_t>(o.start_ms * 1000));
    }
    came_online_.assign(faults_.comes_online.size(), false);
    reads_seen_.assign(faults_.changing_reads.size(), 0);
    removed_.assign(faults_.disk_removals.size(), false);
}

std::optional<std::uint32_t> FaultPlan::outage_error(const std::filesystem::path& file,
                                                     std::optional<std::int64_t> opened_us) const {
    if (file.empty()) return std::nullopt;
    const std::int64_t now = clock_.now_us();
    for (std::size_t i = 0; i < faults_.network_outages.size(); ++i) {
        const NetworkOutage& o = faults_.network_outages[i];
        const auto& start = outage_starts_[i];
        if (!start || *start > now || !within(file, o.path)) continue;
        const bool lasts = now < *start + static_cast<std::int64_t>(o.duration_ms) * 1000;
        const bool cut_off = opened_us && *opened_us <= *start;
        if (lasts || cut_off) return o.error;
    }
    return std::nullopt;
}

Result<void> FaultPlan::open_file(const std::filesystem::path& file, unsigned kinds) {
    std::lock_guard lock(mutex_);
    if (auto e = outage_error(file, std::nullopt)) return fail(win32_error(*e));
    for (const OpenErrorFault& f : faults_.open_errors) {
        if ((f.kinds & kinds) && within(file, f.path)) return fail(win32_error(f.error));
    }
    return {};
}

Result<void> FaultPlan::use_file(const std::filesystem::path& file, std::int64_t opened_us) {
    std::lock_guard lock(mutex_);
    if (auto e = outage_error(file, opened_us)) return fail(win32_error(*e));
    return {};
}

Result<std::size_t> FaultPlan::file_transfer(const std::filesystem::path& file,
                                             std::int64_t opened_us, TransferKind kind,
                                             std::uint64_t offset, std::size_t length) {
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < faults_.network_outages.size(); ++i) {
            const NetworkOutage& o = faults_.network_outages[i];
            if (outage_starts_[i] || !o.at_byte || length == 0 || !within(file, o.path)) continue;
            const bool reaches = offset > *o.at_byte || *o.at_byte - offset < length;
            if (reaches) outage_starts_[i] = clock_.now_us();
        }
        if (auto e = outage_error(file, opened_us)) return fail(win32_error(*e));
    }
    return transfer(FaultTarget{std::nullopt, file}, kind, offset, length);
}

Result<std::size_t> FaultPlan::transfer(const FaultTarget& target, TransferKind kind,
                                        std::uint64_t offset, std::size_t length) {
    bool raise_ctrl_c = false;
    std::size_t allowed = length;
    {
        std::lock_guard lock(mutex_);
        if (length == 0) return length;
        for (std::size_t i = 0; i < faults_.disk_removals.size(); ++i) {
            const DiskRemovalFault& f = faults_.disk_removals[i];
            if (target.disk != f.disk) continue;
            if (!removed_[i] && reaches(offset, length, f.at_byte)) removed_[i] = true;
            if (removed_[i]) return fail(win32_error(f.error));
        }
        for (IoErrorFault& f : faults_.io_errors) {
            if (!(f.kinds & kind) || !hits(f.target, target) || f.times == 0u) continue;
            if (!touches(offset, length, f.offset, f.length)) continue;
            if (f.after > 0) {
                --f.after;
                continue;
            }
            if (f.times) --*f.times;
            return fail(win32_error(f.error));
        }
        if (kind == WriteTransfer) {
            for (const DiskFullFault& f : faults_.disk_full) {
                if (hits(f.target, target) && reaches(offset, length, f.at_byte))
                    return fail(win32_error(f.error));
            }
        }
        for (const ShortTransferFault& f : faults_.short_transfers) {
            if ((f.kinds & kind) && hits(f.target, target))
                allowed = std::min<std::size_t>(allowed, f.max_bytes);
        }
        if (const auto& c = faults_.ctrl_c; c && (c->kinds & kind) && length >= c->min_bytes &&
                                            ctrl_c_transfers_ < c->after_transfers)
            raise_ctrl_c = ++ctrl_c_transfers_ == c->after_transfers;
    }
    // As the console does: the handlers run on a thread of their own; this transfer returns
    // once they have.
    if (raise_ctrl_c) deliver_console_event(sys::CTRL_C_EVENT);
    return allowed;
}

bool FaultPlan::drops_write(const FaultTarget& target, std::uint64_t offset, std::size_t length) {
    std::lock_guard lock(mutex_);
    for (DroppedWriteFault& f : faults_.dropped_writes) {
        if (!hits(f.target, target) || f.times == 0u) continue;
        if (!touches(offset, length, f.offset, f.length)) continue;
        if (f.times) --*f.times;
        return true;
    }
    return false;
}

bool FaultPlan::comes_online(std::uint32_t disk, std::uint64_t offset, std::size_t length) {
    std::lock_guard lock(mutex_);
    bool online = false;
    for (std::size_t i = 0; i < faults_.comes_online.size(); ++i) {
        const ComesOnlineFault& f = faults_.comes_online[i];
        if (f.disk != disk || came_online_[i] || !reaches(offset, length, f.at_byte)) continue;
        came_online_[i] = true;
        online = true;
    }
    return online;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> FaultPlan::changes_after_read(
    std::uint32_t disk, std::uint64_t offset, std::size_t length) {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> changes;
    for (std::size_t i = 0; i < faults_.changing_reads.size(); ++i) {
        const ChangingReadFault& f = faults_.changing_reads[i];
        if (f.disk != disk || reads_seen_[i] >= f.after_reads) continue;
        if (!touches(offset, length, f.offset, f.length)) continue;
        if (++reads_seen_[i] == f.after_reads) changes.emplace_back(f.offset, f.length);
    }
    return changes;
}

std::optional<std::uint32_t> FaultPlan::removed(std::uint32_t disk) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < faults_.disk_removals.size(); ++i) {
        if (faults_.disk_removals[i].disk == disk && removed_[i])
            return faults_.disk_removals[i].error;
    }
    return std::nullopt;
}

Result<void> FaultPlan::grow(const FaultTarget& target, std::uint64_t size) const {
    std::lock_guard lock(mutex_);
    for (const DiskFullFault& f : faults_.disk_full) {
        if (hits(f.target, target) && size > f.at_byte) return fail(win32_error(f.error));
    }
    return {};
}

Result<void> FaultPlan::flush(const FaultTarget& target) {
    std::optional<FlushStallFault> stall;
    {
        std::lock_guard lock(mutex_);
        for (FlushStallFault& f : faults_.flush_stalls) {
            if (!hits(f.target, target) || f.duration_ms == 0) continue;
            stall = f;
            f.duration_ms = 0;  // once
            break;
        }
    }
    if (stall) {
        std::ofstream(stall->marker).flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(stall->duration_ms));
    }
    std::lock_guard lock(mutex_);
    for (FlushErrorFault& f : faults_.flush_errors) {
        if (!hits(f.target, target) || f.times == 0u) continue;
        if (f.times) --*f.times;
        return fail(win32_error(f.error));
    }
    return {};
}

}  // namespace kd::emulated
