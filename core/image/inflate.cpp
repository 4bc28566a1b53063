#include "core/image/inflate.h"

#include <zlib.h>

#include <array>
#include <climits>

#include <fmt/format.h>

#include "core/image/image_errors.h"

namespace kd {
namespace {

// One stream's state, ended however the inflation ends.
class Inflater {
  public:
    explicit Inflater(DeflateFraming framing) {
        ok_ = inflateInit2(&z_, framing == DeflateFraming::Raw ? -15 : 15) == Z_OK;
    }
    ~Inflater() {
        if (ok_) inflateEnd(&z_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    bool ok() const { return ok_; }
    z_stream& z() { return z_; }

  private:
    z_stream z_{};
    bool ok_ = false;
};

std::string zlib_text(const z_stream& z, int code) {
    return z.msg ? std::string(z.msg) : fmt::format("zlib error {}", code);
}

}  // namespace

std::expected<void, std::string> inflate_exactly(std::span<const std::byte> in,
                                                 std::span<std::byte> out,
                                                 DeflateFraming framing) {
    // Clusters and grains are far below 4 GiB; a larger span is not a format's.
    if (in.size() > UINT_MAX || out.size() > UINT_MAX)
        return std::unexpected("is larger than any cluster");
    Inflater inflater(framing);
    if (!inflater.ok()) return std::unexpected("could not be inflated: out of memory");
    z_stream& z = inflater.z();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int code = inflate(&z, Z_FINISH);
    if ((code == Z_OK || code == Z_BUF_ERROR) && z.avail_out == 0) {
        // `out` is full: the stream must end here, giving nothing more.
        std::array<std::byte, 1> more{};
        z.next_out = reinterpret_cast<Bytef*>(more.data());
        z.avail_out = 1;
        code = inflate(&z, Z_FINISH);
        if (z.avail_out == 0)
            return std::unexpected(fmt::format("inflates to more than {} bytes", out.size()));
    }
    if (code == Z_STREAM_END) {
        if (z.total_out < out.size())
            return std::unexpected(fmt::format("inflates to {} bytes, not {}", z.total_out,
                                               out.size()));
        return {};
    }
    if (code == Z_BUF_ERROR)
        return std::unexpected(fmt::format("ends after {} of its bytes, before its stream does",
                                           in.size()));
    return std::unexpected(fmt::format("is not a valid deflate stream ({})", zlib_text(z, code)));
}

Error damaged_stream_error(std::string_view unit, std::uint64_t offset, std::string_view what) {
    return make_error(invalid_data_error().code,
                      fmt::format("the compressed {} at byte {} of the image file {}", unit,
                                  offset, what));
}

}  // namespace kd
