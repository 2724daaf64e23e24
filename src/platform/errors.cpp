// What the errors of both systems share: the record of an error of the program's own is
// made by recording it, taking the record, and putting back the error that was the most
// recent before.
#include "platform/platform.hpp"

namespace niblo::platform {

error_record error_of(own_error e) {
  const error_record now = current_error();
  set_error(e);
  const error_record made = current_error();
  restore_error(now);
  return made;
}

}  // namespace niblo::platform
