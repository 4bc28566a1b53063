#include "core/copy/copy_error.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/copy/copy_constants.h"

namespace kd {

CopyError chunk_size_error(std::uint32_t sector_size) {
    return {CopyError::Kind::ChunkSize,
            fmt::format("chunk size {} is not a multiple of the {}-byte sector size", chunk_bytes,
                        sector_size),
            0, std::nullopt};
}

CopyError source_size_error(std::uint64_t source_size, std::uint32_t sector_size) {
    return {CopyError::Kind::SourceSize,
            fmt::format("the source is {} bytes, which is not a whole number of {}-byte sectors",
                        source_size, sector_size),
            0, std::nullopt};
}

CopyError target_size_error(std::uint64_t source_size, std::uint64_t target_size) {
    return {
        CopyError::Kind::TargetSize,
        fmt::format("the source needs {} bytes but the target holds {}", source_size, target_size),
        0, std::nullopt};
}

CopyError read_error(std::uint64_t offset, const Error& error, ReadPhase phase) {
    if (phase == ReadPhase::Verification) {
        return {CopyError::Kind::Read,
                fmt::format("read failed at byte {}: {}. The copy was written, but it could not "
                            "be read back and compared, so the target is unverified and must not "
                            "be booted.",
                            offset, error.message()),
                offset, std::nullopt};
    }
    if (offset == 0 && phase == ReadPhase::FirstCopy) {
        return {CopyError::Kind::Read,
                fmt::format("read failed at byte 0: {}. This is the first read of the run; "
                            "nothing was written and the target is unchanged.",
                            error.message()),
                0, std::nullopt};
    }
    return {CopyError::Kind::Read,
            fmt::format("read failed at byte {}: {}. Anything already written to the target is "
                        "a partial copy and must not be booted.",
                        offset, error.message()),
            offset, std::nullopt};
}

CopyError write_error(std::uint64_t offset, const Error& error) {
    if (offset == 0) {
        return {CopyError::Kind::Write,
                fmt::format("write failed at byte 0: {}. This is the first write of the run; "
                            "nothing reached the target and it is unchanged.",
                            error.message()),
                0, std::nullopt};
    }
    return {CopyError::Kind::Write,
            fmt::format("write failed at byte {}: {}. The target is now partially written and "
                        "must not be booted.",
                        offset, error.message()),
            offset, std::nullopt};
}

CopyError read_back_error(std::uint64_t chunk_offset, std::uint64_t first_difference,
                          std::span<const std::byte> written, std::span<const std::byte> read_back,
                          bool second_write_took) {
    const char* verdict =
        second_write_took
            ? "a second write succeeded: the device accepted the first write and discarded it"
            : "a second write failed as well: the device is not accepting writes at this offset";
    return {CopyError::Kind::ReadBack,
            fmt::format("the chunk written at byte {} did not read back as written.\n"
                        "  first difference at byte {}\n"
                        "  written        {}\n"
                        "  read back      {}\n"
                        "  {}",
                        chunk_offset, first_difference, hex_dump(written), hex_dump(read_back),
                        verdict),
            chunk_offset, std::nullopt};
}

CopyError cancelled_error(std::uint64_t bytes_done) {
    return {CopyError::Kind::Cancelled,
            fmt::format("stopped at byte {}. The target holds part of the source and part of its "
                        "previous contents. It is not a usable copy of either and must not be "
                        "booted.",
                        bytes_done),
            bytes_done, std::nullopt};
}

std::string hex_dump(std::span<const std::byte> bytes) {
    std::string out;
    for (std::size_t i = 0; i < std::min(bytes.size(), hex_dump_bytes); ++i) {
        if (i) out += ' ';
        out += fmt::format("{:02X}", static_cast<unsigned>(bytes[i]));
    }
    return out;
}

std::optional<CopyError> check_sizes(std::uint64_t source_size, std::uint64_t target_size,
                                     std::uint32_t sector_size) {
    if (sector_size == 0 || chunk_bytes % sector_size != 0) return chunk_size_error(sector_size);
    if (source_size % sector_size != 0) return source_size_error(source_size, sector_size);
    if (target_size < source_size) return target_size_error(source_size, target_size);
    return std::nullopt;
}

}  // namespace kd
