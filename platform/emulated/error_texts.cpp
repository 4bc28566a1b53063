#include "platform/emulated/error_texts.h"

#include <cerrno>
#include <unordered_map>

#include "platform/emulated/vdisk/virtual_disk_error_texts.h"
#include "platform/result.h"

namespace kd::emulated {

std::string system_error_text(std::uint32_t hresult) {
    static const std::unordered_map<std::uint32_t, const char*> texts = {
        {1, "Incorrect function."},
        {2, "The system cannot find the file specified."},
        {3, "The system cannot find the path specified."},
        {5, "Access is denied."},
        {6, "The handle is invalid."},
        {8, "Not enough memory resources are available to process this command."},
        {13, "The data is invalid."},
        {17, "The system cannot move the file to a different disk drive."},
        {18, "There are no more files."},
        {19, "The media is write protected."},
        {21, "The device is not ready."},
        {23, "Data error (cyclic redundancy check)."},
        {24, "The program issued a command but the command length is incorrect."},
        {25, "The drive cannot locate a specific area or track on the disk."},
        {27, "The drive cannot find the sector requested."},
        {29, "The system cannot write to the specified device."},
        {30, "The system cannot read from the specified device."},
        {31, "A device attached to the system is not functioning."},
        {32, "The process cannot access the file because it is being used by another process."},
        {33, "The process cannot access the file because another process has locked a portion of "
             "the file."},
        {38, "Reached the end of the file."},
        {39, "The disk is full."},
        {50, "The request is not supported."},
        {51, "Windows cannot find the network path. Verify that the network path is correct and "
             "the destination computer is not busy or turned off. If Windows still cannot find "
             "the network path, contact your network administrator."},
        {53, "The network path was not found."},
        {54, "The network is busy."},
        {59, "An unexpected network error occurred."},
        {64, "The specified network name is no longer available."},
        {65, "Network access is denied."},
        {67, "The network name cannot be found."},
        {80, "The file exists."},
        {87, "The parameter is incorrect."},
        {88, "A write fault occurred on the network."},
        {109, "The pipe has been ended."},
        {112, "There is not enough space on the disk."},
        {120, "This function is not supported on this system."},
        {121, "The semaphore timeout period has expired."},
        {122, "The data area passed to a system call is too small."},
        {123, "The filename, directory name, or volume label syntax is incorrect."},
        {131, "An attempt was made to move the file pointer before the beginning of the file."},
        {144, "The directory is not a subdirectory of the root directory."},
        {145, "The directory is not empty."},
        {158, "The segment is already unlocked."},
        {183, "Cannot create a file when that file already exists."},
        {206, "The filename or extension is too long."},
        {234, "More data is available."},
        {259, "No more data is available."},
        {267, "The directory name is invalid."},
        {995, "The I/O operation has been aborted because of either a thread exit or an "
              "application request."},
        {1005, "The volume does not contain a recognized file system.\r\nPlease make sure that all "
               "required file system drivers are loaded and that the volume is not corrupted."},
        {1117, "The request could not be performed because of an I/O device error."},
        {1167, "The device is not connected."},
        {1168, "Element not found."},
        {1231, "The network location cannot be reached. For information about network "
               "troubleshooting, see Windows Help."},
        {1232, "The network location cannot be reached. For information about network "
               "troubleshooting, see Windows Help."},
        {1236, "The network connection was aborted by the local system."},
        {1200, "The specified device name is invalid."},
        {1314, "A required privilege is not held by the client."},
        {1326, "The user name or password is incorrect."},
        {1450, "Insufficient system resources exist to complete the requested service."},
        {2250, "This network connection does not exist."},
    };
    if ((hresult & 0xFFFF0000u) == 0xC03A0000u) return vdisk::virtual_disk_error_text(hresult);
    if ((hresult & 0xFFFF0000u) != 0x80070000u) return {};
    auto it = texts.find(hresult & 0xFFFFu);
    return it == texts.end() ? std::string{} : std::string{it->second};
}

std::uint32_t win32_from_errno(int err) {
    switch (err) {
        case ENOENT: return win32::ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return win32::ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS: return win32::ERROR_ACCESS_DENIED;
        case EEXIST: return win32::ERROR_FILE_EXISTS;
        case EBADF: return win32::ERROR_INVALID_HANDLE;
        case ENOMEM: return win32::ERROR_NOT_ENOUGH_MEMORY;
        case ENOSPC:
        case EDQUOT: return win32::ERROR_DISK_FULL;
        case EINVAL: return win32::ERROR_INVALID_PARAMETER;
        case ENAMETOOLONG: return 206;
        case ENOTEMPTY: return win32::ERROR_DIR_NOT_EMPTY;
        case EBUSY: return win32::ERROR_SHARING_VIOLATION;
        case EPIPE: return win32::ERROR_BROKEN_PIPE;
        case EFBIG: return win32::ERROR_DISK_FULL;
        case EOPNOTSUPP: return win32::ERROR_NOT_SUPPORTED;
        default: return win32::ERROR_IO_DEVICE;
    }
}

}  // namespace kd::emulated
