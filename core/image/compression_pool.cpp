#include "core/image/compression_pool.h"

#include <algorithm>

#include "core/image/deflate.h"
#include "core/image/zero_bytes.h"

namespace kd {

CompressionPool::CompressionPool(DeflateFraming framing, std::size_t unit_bytes,
                                 bool keep_only_smaller, unsigned threads)
    : framing_(framing), unit_bytes_(unit_bytes), keep_only_smaller_(keep_only_smaller) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    // Enough queued units that no thread waits for the writer between two of them; each holds
    // two units' worth of buffers, so a machine of many cores still keeps a few MiB.
    capacity_ = 4 * std::size_t{threads} + 4;
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
        threads_.emplace_back([this] { work(); });
}

CompressionPool::~CompressionPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

std::unique_ptr<CompressionJob> CompressionPool::job() {
    std::unique_ptr<CompressionJob> j;
    {
        std::lock_guard lock(mutex_);
        if (!spare_.empty()) {
            j = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    if (!j) {
        j = std::make_unique<CompressionJob>();
        j->input.resize(unit_bytes_);
    }
    j->done = false;
    j->output_bytes = 0;
    return j;
}

void CompressionPool::submit(std::unique_ptr<CompressionJob> job) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
    }
    work_ready_.notify_one();
}

std::unique_ptr<CompressionJob> CompressionPool::next_done(bool wait) {
    std::unique_lock lock(mutex_);
    if (queue_.empty()) return nullptr;
    if (!queue_.front()->done) {
        if (!wait) return nullptr;
        job_done_.wait(lock, [&] { return queue_.front()->done; });
    }
    auto j = std::move(queue_.front());
    queue_.pop_front();
    --started_;
    return j;
}

void CompressionPool::recycle(std::unique_ptr<CompressionJob> job) {
    std::lock_guard lock(mutex_);
    if (spare_.size() < capacity_) spare_.push_back(std::move(job));
}

std::size_t CompressionPool::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void CompressionPool::work() {
    Deflater deflater(framing_);
    for (;;) {
        CompressionJob* j = nullptr;
        {
            std::unique_lock lock(mutex_);
            work_ready_.wait(lock, [&] { return stopping_ || started_ < queue_.size(); });
            if (stopping_) return;
            j = queue_[started_++].get();
        }
        if (is_all_zero(j->input)) {
            j->outcome = CompressionJob::Outcome::Zeros;
        } else {
            // Room for one byte less than the unit keeps only streams that are shorter.
            const std::size_t room =
                keep_only_smaller_ ? unit_bytes_ - 1 : deflater.bound(unit_bytes_);
            if (j->output.size() < room) j->output.resize(room);
            const auto n = deflater.compress(j->input, std::span(j->output).first(room));
            j->outcome = n ? CompressionJob::Outcome::Compressed : CompressionJob::Outcome::AsIs;
            j->output_bytes = n.value_or(0);
        }
        {
            std::lock_guard lock(mutex_);
            j->done = true;
        }
        job_done_.notify_all();
    }
}

}  // namespace kd
