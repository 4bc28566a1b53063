/*
 * Owns page-aligned storage whose size is fixed at construction by rounding up. An empty buffer is
 * a null pointer with size 0, the state moves leave behind, so each allocation has one owner that
 * frees it.
 */
#include "core/win/aligned_buffer.h"

#include <fmt/format.h>

#include <cstring>
#include <new>
#include <utility>

#include "core/diag/fault.h"

namespace kd {

std::size_t aligned_length(std::size_t length) {
    // Checked before the addition below, which therefore cannot overflow.
    if (length > AlignedBuffer::largest)
        internal_fault(KD_HERE, "a 4096-aligned layout of a sane size is always valid");
    // Adding 4095 and clearing the low 12 bits rounds up: 4097 becomes 8192, while 4096 gives 8191
    // and falls back to 4096.
    return (length + AlignedBuffer::alignment - 1) & ~(AlignedBuffer::alignment - 1);
}

AlignedBuffer::AlignedBuffer(std::size_t length) : size_(aligned_length(length)) {
    if (size_ == 0) return;
    void* storage = ::operator new (size_, std::align_val_t{alignment}, std::nothrow);
    if (!storage)
        internal_fault(KD_HERE,
                       fmt::format("out of memory: {} bytes could not be allocated", size_));
    std::memset(storage, 0, size_);
    data_ = static_cast<std::byte*>(storage);
}

AlignedBuffer::~AlignedBuffer() {
    if (data_) ::operator delete (data_, std::align_val_t{alignment});
}

AlignedBuffer::AlignedBuffer(AlignedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

AlignedBuffer& AlignedBuffer::operator=(AlignedBuffer&& other) noexcept {
    if (this != &other) {
        // Aligned storage must be released with the same alignment it was allocated with.
        if (data_) ::operator delete (data_, std::align_val_t{alignment});
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

}  // namespace kd
