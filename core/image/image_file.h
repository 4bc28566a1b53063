// A file of an image, opened through the host, with positioned transfers that continue after
// partial transfers. It is used by one operation at a time: an overlapping second use is a
// programming error and aborts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/image/write_behind.h"
#include "platform/result.h"
#include "platform/sys.h"

namespace kd {

class ImageFile {
  public:
    // Create-new, read and write, shared for reading, writing and deletion. What is written to
    // it is written out to the storage in the background as it gathers.
    static Result<ImageFile> create_new(const std::string& path);
    // Created or replaced (a descriptor beside the data), read and write.
    static Result<ImageFile> create_always(const std::string& path);
    // An existing file, read and write (a file an earlier run left to be continued), written
    // out in the background as a new one is.
    static Result<ImageFile> open_write(const std::string& path);
    // Read access, shared for reading, writing and deletion, no special flags.
    static Result<ImageFile> open_read(const std::string& path);

    ImageFile(ImageFile&& other) noexcept;
    ImageFile& operator=(ImageFile&& other) noexcept;
    ~ImageFile() = default;

    // Fills all of `buffer`; the end of the file before it is full fails with 0x8007000D.
    Result<void> read_exact_at(std::uint64_t offset, std::span<std::byte> buffer);
    // Reads until `buffer` is full or the file ends; returns the bytes read.
    Result<std::size_t> read_up_to_at(std::uint64_t offset, std::span<std::byte> buffer);
    Result<void> write_at(std::uint64_t offset, std::span<const std::byte> bytes);
    Result<void> write_zeros_at(std::uint64_t offset, std::uint64_t length);
    // Sets the end of the file to exactly `length` bytes.
    Result<void> set_length(std::uint64_t length);
    Result<std::uint64_t> length();
    // Asks the file system to make the file sparse; false when it cannot.
    bool mark_sparse();
    // Writes what the system still holds of the file to the storage (FlushFileBuffers); until
    // then a power loss may lose what was written.
    Result<void> flush();

    sys::Handle handle() const { return handle_.get(); }
    std::uint32_t short_reads() const { return short_reads_; }
    // Connections opened again after a network drop.
    std::uint32_t reconnects() const { return reconnects_; }

  private:
    ImageFile(sys::Handle h, std::string path, std::uint32_t access)
        : handle_(h), path_(std::move(path)), access_(access) {}
    // Runs `attempt` again after a network drop (a file on a share whose connection went): waits
    // 250 ms, 500 ms, 1 s, ... then opens the file again and lets the operation carry on where
    // it stopped, as disk handles do. Anything else is returned at once.
    template <class Attempt>
    auto with_reconnects(Attempt attempt) -> decltype(attempt());
    Result<void> reopen();
    static Result<ImageFile> open(const std::string& path, std::uint32_t access,
                                  std::uint32_t disposition);
    // Held for the duration of one operation.
    class Borrow {
      public:
        explicit Borrow(std::atomic<bool>& busy);
        ~Borrow();
        Borrow(const Borrow&) = delete;
        Borrow& operator=(const Borrow&) = delete;

      private:
        std::atomic<bool>& busy_;
    };

    sys::OwnedHandle handle_;
    std::string path_;
    std::uint32_t access_ = 0;
    std::uint32_t short_reads_ = 0;
    std::uint32_t reconnects_ = 0;
    std::atomic<bool> busy_{false};
    // Files written in bulk. Declared last: its flush ends before the writer's handle closes.
    std::unique_ptr<WriteBehind> behind_;
};

}  // namespace kd
