/*
 * Decodes a gzip body read from an underlying ReadCloser, pulling body bytes into the in_ buffer
 * and feeding them to zlib's inflate until the caller's span is full or the input runs out. zstate
 * owns the z_stream and calls inflateEnd only once init has succeeded. The flags bodyEnded_,
 * bodyErr_, memberDone_ and anyInput_ decide, once input is exhausted, whether to read more or to
 * end with EOF, the body's error, or a truncation error. A decoding error is stored in zerr_, and
 * each later Read returns it.
 */
#include "quic/http3/gzip_reader.h"

#include <zlib.h>

#include <string>

namespace quic::http3 {

namespace {

// Uses zlib's own message text when it set one, otherwise the numeric return code.
net::Error zlibError(const z_stream& zs, int rv) {
  if (zs.msg) return net::Error::msg(std::string("gzip: ") + zs.msg);
  return net::Error::msg("gzip: zlib error " + std::to_string(rv));
}

// One static instance, so repeated reads return the very same error object.
const net::Error& errUnexpectedEOF() {
  static const net::Error e = net::Error::msg("unexpected EOF");
  return e;
}

}  // namespace

struct gzipReader::zstate {
  z_stream zs{};
  // Guards inflateEnd: a z_stream whose inflateInit2 failed must not be ended.
  bool live = false;
  ~zstate() {
    if (live) inflateEnd(&zs);
  }
};

gzipReader::gzipReader(std::unique_ptr<ReadCloser> body) : body_(std::move(body)) {}

gzipReader::~gzipReader() = default;

net::Error gzipReader::Close() { return body_->Close(); }

boost::asio::awaitable<IOResult> gzipReader::Read(std::span<uint8_t> p) {
  if (zerr_) co_return IOResult{0, zerr_};
  if (!zr_) {
    auto z = std::make_unique<zstate>();
    // 16 + window bits: a gzip wrapper is required, a zlib or raw deflate stream is refused.
    if (const int rv = inflateInit2(&z->zs, 16 + MAX_WBITS); rv != Z_OK) {
      zerr_ = zlibError(z->zs, rv);
      co_return IOResult{0, zerr_};
    }
    z->live = true;
    zr_ = std::move(z);
  }
  // The lazy init above runs even for an empty span, so an init failure is still reported.
  if (p.empty()) co_return IOResult{};
  z_stream& zs = zr_->zs;
  zs.next_out = p.data();
  zs.avail_out = static_cast<uInt>(std::min<size_t>(p.size(), UINT32_MAX));
  // Bytes written into p during this call, measured by how far avail_out has dropped.
  auto produced = [&] { return p.size() - zs.avail_out; };

  for (;;) {
    if (zs.avail_in == 0) {
      // Decoded bytes are handed back before the body is read again, and body errors or EOF wait
      // for the next call.
      if (produced() > 0) co_return IOResult{produced(), {}};
      if (bodyErr_) co_return IOResult{0, bodyErr_};
      if (bodyEnded_) {
        // The end is clean only between members, or before any byte at all.
        if (memberDone_ || !anyInput_) co_return IOResult{0, net::ErrEOF()};
        zerr_ = errUnexpectedEOF();
        co_return IOResult{0, zerr_};
      }
      // A read may return bytes and an error together; the bytes are still fed to inflate below.
      IOResult r = co_await body_->Read(in_);
      if (r.err) {
        if (r.err.is(net::ErrEOF())) {
          bodyEnded_ = true;
        } else {
          bodyErr_ = r.err;
        }
      }
      zs.next_in = in_.data();
      zs.avail_in = static_cast<uInt>(std::min(r.n, in_.size()));
      if (zs.avail_in > 0) anyInput_ = true;
      // A read of 0 bytes with no error just loops and reads again.
      continue;
    }
    if (memberDone_) {
      // More bytes after a complete member: they must be another member.
      if (const int rv = inflateReset(&zs); rv != Z_OK) {
        zerr_ = zlibError(zs, rv);
        co_return IOResult{0, zerr_};
      }
      memberDone_ = false;
    }
    // Z_BUF_ERROR only means no progress with the current buffers; the loop then refills input or
    // returns.
    const int rv = inflate(&zs, Z_NO_FLUSH);
    if (rv == Z_STREAM_END) {
      memberDone_ = true;
    } else if (rv != Z_OK && rv != Z_BUF_ERROR) {
      zerr_ = zlibError(zs, rv);
      // Output already made is delivered first; the stored error comes on the next call through
      // the check at the top.
      if (produced() > 0) co_return IOResult{produced(), {}};
      co_return IOResult{0, zerr_};
    }
    if (zs.avail_out == 0) co_return IOResult{produced(), {}};
  }
}

}  // namespace quic::http3
