// The resume ledger: what an unfinished clone run leaves beside its clone log so that a later run
// can continue it. It names the source and the target as they were, the options that shaped
// the copy, how far the durable writes reach, the fingerprint of every chunk written, and the
// state of the image writer at that point.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/image/writer_state.h"
#include "platform/result.h"

namespace kd {

// A physical disk as the run found it.
struct LedgerDisk {
    std::optional<std::string> serial;
    std::uint64_t size_bytes = 0;
    std::uint32_t logical_sector = 512;
    std::uint32_t physical_sector = 512;
    std::uint64_t table_fingerprint = 0;  // of the partition table the run read
    friend bool operator==(const LedgerDisk&, const LedgerDisk&) = default;
};

// An image file as the run found it (source) or made it (target: path and format only).
struct LedgerFile {
    std::string path;  // full path
    std::string format;
    std::uint64_t virtual_size = 0;
    std::uint64_t file_bytes = 0;
    std::int64_t modified = 0;  // last write time, 100 ns units since 1601
    friend bool operator==(const LedgerFile&, const LedgerFile&) = default;
};

// One side of the run: a disk or a file.
struct LedgerEnd {
    std::optional<LedgerDisk> disk;
    std::optional<LedgerFile> file;
    friend bool operator==(const LedgerEnd&, const LedgerEnd&) = default;
};

// The clone options that shape the copy, as given.
struct LedgerOptions {
    std::string from;
    std::string to;
    std::optional<std::string> format;  // the --format value
    bool compress = false;
    std::string exclude;
    std::uint32_t delta = 0;
    bool delta_hold = false;
    bool verify = true;
    bool read_back = false;
    bool online_after = false;
    std::uint64_t merge_gap = 0;
    friend bool operator==(const LedgerOptions&, const LedgerOptions&) = default;
};

// What the ledger holds of one written chunk (a piece of a zero range included).
struct LedgerChunk {
    std::uint64_t target_offset = 0;
    std::uint32_t length = 0;
    std::uint64_t layout_hash = 0;
    std::uint64_t fingerprint = 0;
    friend bool operator==(const LedgerChunk&, const LedgerChunk&) = default;
};

struct ResumeLedger {
    std::string run;  // the interrupted run's clone log name
    std::optional<std::string> resumed_from;  // the run that one continued, if any
    LedgerOptions options;
    LedgerEnd source;
    LedgerEnd target;
    // Every chunk of the copy below `frontier` (target bytes) is written and flushed.
    std::uint64_t frontier = 0;
    // A target that keeps what was written after a checkpoint (keeps_stale_writes) was written
    // nowhere at or beyond this offset after the checkpoint.
    std::uint64_t fence = 0;
    std::uint64_t done_bytes = 0;   // of the copy's `total_bytes`
    std::uint64_t total_bytes = 0;
    std::vector<LedgerChunk> chunks;
    std::optional<WriterState> writer;
    friend bool operator==(const ResumeLedger&, const ResumeLedger&) = default;
};

// The ledger as text (JSON).
std::string ledger_text(const ResumeLedger& ledger);

// Reads a ledger from its text; the error says what is wrong, after "this is not a resume
// ledger: " or on its own.
std::expected<ResumeLedger, std::string> parse_ledger(std::string_view text);

// "clone.{stamp}-{pid}.resume" for the clone log "clone.{stamp}-{pid}.log".
std::string ledger_name_for(std::string_view clone_log_name);

}  // namespace kd
