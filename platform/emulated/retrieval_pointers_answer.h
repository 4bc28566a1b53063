// FSCTL_GET_RETRIEVAL_POINTERS as NTFS answers it on a file handle: the extents of the file's
// stream from a virtual cluster on, each as the VCN where it ends and the LCN where it starts
// (-1 for a hole of a sparse file).
#pragma once

#include <cstdint>
#include <span>

#include "platform/emulated/fs/ntfs_file.h"
#include "platform/sys.h"

namespace kd::emulated {

// STARTING_VCN_INPUT_BUFFER in, RETRIEVAL_POINTERS_BUFFER out (ExtentCount, padding,
// StartingVcn, then NextVcn/Lcn pairs). StartingVcn is the first VCN of the extent that holds
// the requested one. A stream kept inside its file record, or a starting VCN at or past the
// stream's clusters, fails with ERROR_HANDLE_EOF; an input shorter than 8 bytes or a negative
// VCN with ERROR_INVALID_PARAMETER; an output buffer without room for the header and one
// extent (32 bytes) with ERROR_INSUFFICIENT_BUFFER. When the extents do not all fit, the answer
// holds those that do and more_data is set (ERROR_MORE_DATA).
Result<sys::IoControlReply> retrieval_pointers_answer(const fs::NtfsStream& stream,
                                                      std::span<const std::byte> input,
                                                      std::uint32_t output_capacity);

}  // namespace kd::emulated
