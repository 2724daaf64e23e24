#include <string_view>

#include "patch/bps_encoder.hpp"
#include "patch/delta.hpp"
#include "patch/make_binary.hpp"

// The BPS patch of two files of any sizes: the delta module finds where each stretch of the
// second stands in the first, anywhere, and hands over its actions in the second file's
// order, which the encoder writes as they come. Where the bytes stand at the same place it
// gives source reads (both files walked in step, as fast as they are compared), where they
// moved copies from the source, where they are new target reads, and where new data
// repeats itself copies from the target.

namespace niblo {

namespace {

// The search's actions, written by the encoder.
class encoded_actions final : public delta::action_sink {
 public:
  explicit encoded_actions(bps_encoder& e) : e_(e) {}
  bool source_read(std::uint64_t length) override { return e_.source_read(length); }
  bool target_read(const unsigned char* bytes, std::size_t length) override {
    return e_.target_read({reinterpret_cast<const char*>(bytes), length});
  }
  bool source_copy(std::uint64_t from, std::uint64_t length) override {
    return e_.source_copy(from, length);
  }
  bool target_copy(std::uint64_t from, std::uint64_t length) override {
    return e_.target_copy(from, length);
  }

 private:
  bps_encoder& e_;
};

}  // namespace

binary_written write_bps_patch(opened_sources& sources, const std::int64_t sizes[2],
                               binary_sink& sink) {
  binary_written w;
  bool delivered = true;
  bps_encoder e([&sink, &delivered](std::string_view b) { return delivered = sink.put(b); });
  encoded_actions actions(e);
  if (e.begin(static_cast<std::uint64_t>(sizes[0]), static_cast<std::uint64_t>(sizes[1]))) {
    const delta::outcome got =
        delta::find_actions(sources.file[0], sizes[0], sources.file[1], sizes[1], actions);
    w.failed = got.failed;
    w.why = got.why;
    w.differs = got.differs;
    w.read_all = got.source_length == static_cast<std::uint64_t>(sizes[0]) &&
                 got.target_length == static_cast<std::uint64_t>(sizes[1]);
    if (got.failed < 0 && !got.stopped) e.finish(got.source_crc32, got.target_crc32);
  }
  w.sink_failed = !delivered;
  return w;
}

}  // namespace niblo
