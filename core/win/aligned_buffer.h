// A zero-filled buffer whose address and length are multiples of 4096, as unbuffered device
// I/O requires of every buffer.
#pragma once

#include <cstddef>
#include <span>

namespace kd {

class AlignedBuffer {
  public:
    static constexpr std::size_t alignment = 4096;
    // The largest length that can be laid out: the last multiple of 4096 below 2^63.
    static constexpr std::size_t largest = 9'223'372'036'854'771'712ull;

    // `length` bytes raised to the next multiple of 4096 (0 stays 0). A length beyond `largest`
    // and a failed allocation end the process.
    explicit AlignedBuffer(std::size_t length);
    ~AlignedBuffer();
    AlignedBuffer(AlignedBuffer&& other) noexcept;
    AlignedBuffer& operator=(AlignedBuffer&& other) noexcept;
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;

    std::byte* data() { return data_; }
    const std::byte* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::span<std::byte> bytes() { return {data_, size_}; }
    std::span<const std::byte> bytes() const { return {data_, size_}; }

  private:
    std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

// The length an AlignedBuffer asked for `length` bytes has.
std::size_t aligned_length(std::size_t length);

}  // namespace kd
