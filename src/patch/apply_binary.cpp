#include "patch/apply_binary.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "checksum/signature.hpp"
#include "place/paths.hpp"
#include "place/place.hpp"

namespace niblo {

namespace {

constexpr std::size_t patch_block = std::size_t{1} << 16;
constexpr std::size_t compare_block = std::size_t{1} << 16;

}  // namespace

fault patch_file_fault(const std::string& path, std::string why) {
  return fault::about(msg::bad_patch, path, std::move(why));
}

std::string patch_copy_dir(const apply_command& apply, const run_environment& env) {
  return env.temp_dir.empty() ? directory_of(apply.sources[0]) : env.temp_dir;
}

bool patch_bytes::failed() {
  why_ = reason_now();
  return false;
}

bool patch_bytes::read_through(const std::function<bool(std::string_view)>& take,
                               const std::string& dir, tmp_names& names) {
  const bool piped = opened_.file.is_pipe();
  if (piped && !copy_.create(dir, [&names] { return names.next(); })) return failed();
  std::string_view block = opened_.first;
  bool more = !opened_.whole;
  std::vector<char> buf(more ? patch_block : 0);
  for (;;) {
    size_ += block.size();
    if (piped && !copy_.file().write(block.data(), block.size())) return failed();
    // A patch refused on the way is read no further.
    if (!take(block) || !more) return true;
    const std::int64_t got = opened_.file.read(buf.data(), buf.size());
    if (got < 0) return failed();
    more = got == static_cast<std::int64_t>(buf.size());
    block = std::string_view(buf.data(), static_cast<std::size_t>(got));
  }
}

bool patch_bytes::read_at(unsigned char* to, std::size_t n, std::uint64_t at) {
  platform::file& f = copy_.owned() ? copy_.file() : opened_.file;
  const std::int64_t got = f.pread(to, n, static_cast<std::int64_t>(at));
  if (got == static_cast<std::int64_t>(n)) return true;
  if (got >= 0) {
    why_ = platform::describe(platform::error_of(platform::own_error::io));
    return false;
  }
  return failed();
}

fault build_fault(const apply_command& apply, build_end made, const std::string& work_path,
                  const std::string& why) {
  switch (made) {
    case build_end::read_failed: return fault::lead(said(msg::error_lead), apply.sources[0], why);
    case build_end::write_failed: return fault::lead(said(msg::error_colon_lead), work_path, why);
    case build_end::patch_failed: return patch_file_fault(apply.patch_path, why);
    case build_end::source_cut: return fault::line(msg::source_changed);
    case build_end::damaged:
    case build_end::ok: break;
  }
  return fault::line(msg::patch_damaged);
}

build_result built(build_end end) {
  if (end == build_end::ok || end == build_end::source_cut || end == build_end::damaged) {
    return {end, {}};
  }
  return {end, reason_now()};
}

namespace {

// Whether the result differs from the source, in the stretches `made.changed` names, at a
// byte the signature covers; a result of another size than the source has moved or cut
// bytes, and always has. ok, or where reading failed.
build_result look_for_signature(const signed_image& image, run_files& files,
                                const patch_result& made, bool& broken) {
  const auto source_size = static_cast<std::uint64_t>(files.sources.status[0].size);
  if (made.size != source_size) {
    broken = true;
    return {};
  }
  std::vector<unsigned char> was(compare_block);
  std::vector<unsigned char> is(compare_block);
  const std::unique_ptr<overlay_source> changed = made.changed();
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  while (!broken && changed->next(offset, length)) {
    for (std::uint64_t done = 0; done < length && !broken;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(was.size(), length - done));
      const auto at = static_cast<std::int64_t>(offset + done);
      const std::int64_t got = files.sources.file[0].pread(was.data(), n, at);
      if (got < 0) return built(build_end::read_failed);
      if (static_cast<std::size_t>(got) != n) return built(build_end::source_cut);
      if (files.work.file().pread(is.data(), n, at) != got) return built(build_end::write_failed);
      for (std::size_t i = 0; i < n && !broken; ++i) {
        broken = was[i] != is[i] && image.covers(offset + done + i);
      }
      done += n;
    }
  }
  return {};
}

// The stop of a result that was not made whole: a source cut meanwhile, or the failure.
stop not_made(const apply_command& apply, run_files& files, const build_result& made) {
  if (made.end == build_end::source_cut) {
    stop s = stop_source_changed(files, false);
    files.close_files();
    return s;
  }
  fault f = build_fault(apply, made.end, files.work.path(), made.why);
  files.work.discard();
  files.close_files();
  return stop(std::move(f));
}

}  // namespace

expected<run_end> make_and_place(const apply_command& apply, const run_environment& env,
                                 run_files& files, attribute_resets& resets,
                                 const patch_result& made, printer& out) {
  const expected<placement_plan> placing = plan_change(apply, env, files, source_opened::already);
  if (!placing) {
    files.close_files();
    return placing.error();
  }
  // Its headers read before the result is made: a copy that replaces the source gives up
  // the source's cached pages behind it.
  const std::optional<signed_image> image =
      made.changed ? read_signed_image(files.sources.file[0]) : std::nullopt;
  build_result step = made.build(*placing);
  bool broken = false;
  if (step.end == build_end::ok && image) step = look_for_signature(*image, files, made, broken);
  // A read that raced a cut may have brought zeros instead of the end: the handle tells.
  const source_state now =
      step.end == build_end::ok ? source_now(apply.sources[0], files) : source_state::unchanged;
  if (now == source_state::cut) step = {build_end::source_cut, {}};
  if (step.end == build_end::ok) step = made.show();
  if (step.end != build_end::ok) return not_made(apply, files, step);
  // A source that grew or was replaced while it was read: the result holds every byte of
  // the file that was checked, and is kept, not placed.
  if (now == source_state::changed) {
    stop s = stop_source_changed(files, true);
    files.close_files();
    return s;
  }
  std::optional<stop> s = place_result(apply, env, *placing, files, resets, out);
  files.close_files();
  if (s) return std::move(*s);
  if (broken) out.note(said(msg::signature_broken, {apply.sources[0]}));
  return run_end{run_status::ok, run_outcome::done};
}

}  // namespace niblo
