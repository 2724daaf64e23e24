#include "patch/apply_binary.hpp"

#include <vector>

#include "job/report.hpp"
#include "place/paths.hpp"
#include "place/place.hpp"

namespace niblo {

namespace {

constexpr std::size_t patch_block = std::size_t{1} << 16;

}  // namespace

run_status stop_run() {
  terminate_run();
  return run_status::error;
}

run_status patch_file_fault(const std::string& path) {
  sys_error_report(msg::bad_patch, path);
  return stop_run();
}

std::string patch_copy_dir(const apply_command& apply, const run_environment& env) {
  return env.temp_dir.empty() ? directory_of(apply.sources[0]) : env.temp_dir;
}

bool patch_bytes::read_through(const std::function<bool(std::string_view)>& take,
                               const std::string& dir, tmp_names& names) {
  const bool piped = opened_.file.is_pipe();
  if (piped && !copy_.create(dir, [&names] { return names.next(); })) return false;
  std::string_view block = opened_.first;
  bool more = !opened_.whole;
  std::vector<char> buf(more ? patch_block : 0);
  for (;;) {
    size_ += block.size();
    if (piped && !copy_.file().write(block.data(), block.size())) return false;
    // A patch refused on the way is read no further.
    if (!take(block) || !more) return true;
    const std::int64_t got = opened_.file.read(buf.data(), buf.size());
    if (got < 0) return false;
    more = got == static_cast<std::int64_t>(buf.size());
    block = std::string_view(buf.data(), static_cast<std::size_t>(got));
  }
}

bool patch_bytes::read_at(unsigned char* to, std::size_t n, std::uint64_t at) {
  platform::file& f = copy_.owned() ? copy_.file() : opened_.file;
  const std::int64_t got = f.pread(to, n, static_cast<std::int64_t>(at));
  if (got == static_cast<std::int64_t>(n)) return true;
  if (got >= 0) platform::set_error(platform::own_error::io);
  return false;
}

void say_build_failure(const apply_command& apply, build_end made, const std::string& work_path) {
  switch (made) {
    case build_end::read_failed:
      say(msg::error_lead);
      sys_error_report(apply.sources[0]);
      break;
    case build_end::write_failed:
      say(msg::error_colon_lead);
      sys_error_report(work_path);
      break;
    case build_end::patch_failed: sys_error_report(msg::bad_patch, apply.patch_path); break;
    case build_end::source_cut: say(msg::source_changed); break;
    case build_end::damaged: say(msg::patch_damaged); break;
    case build_end::ok: break;
  }
}

run_status make_and_place(const apply_command& apply, const run_environment& env, file_plan_t& plan,
                          attribute_resets& resets, const std::function<build_end()>& build,
                          const std::function<void()>& show) {
  if (plan_change(apply, env, plan, source_opened::already) != run_status::ok) {
    plan.close_files();
    return run_status::error;
  }
  const build_end made = build();
  // A read that raced a cut may have brought zeros instead of the end: the handle tells.
  const source_state now =
      made == build_end::ok ? source_now(apply.sources[0], plan) : source_state::unchanged;
  if (made == build_end::source_cut || now == source_state::cut) {
    const run_status stopped = stop_source_changed(plan, false);
    plan.close_files();
    return stopped;
  }
  if (made != build_end::ok) {
    say_build_failure(apply, made, plan.work.path());
    plan.work.discard();
    plan.close_files();
    return stop_run();
  }
  show();
  // A source that grew or was replaced while it was read: the result holds every byte of
  // the file that was checked, and is kept, not placed.
  if (now == source_state::changed) {
    const run_status stopped = stop_source_changed(plan, true);
    plan.close_files();
    return stopped;
  }
  const run_status status = place_result(apply, env, plan, resets);
  plan.close_files();
  return status;
}

}  // namespace niblo
