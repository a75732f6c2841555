/*
 * Registers, removes and reports the start-at-login entry; the reads and writes themselves are
 * left to an AutostartStore. An empty optional fault means success. The helpers turn an expected
 * "not found" into success, and the Autostart methods decide what an "access denied" means before
 * passing other faults on as Error text.
 */
#include "autostart/autostart.hpp"

#include <algorithm>

namespace palvorn {
namespace {

using Kind = AutostartFault::Kind;

bool is(const std::optional<AutostartFault>& fault, Kind kind) { return fault && fault->kind == kind; }

// Registers at one level: the Run value, then the approval value when that level has a
// container for it.
std::optional<AutostartFault> enable_at(AutostartStore& store, AutostartLevel level,
                                        const std::filesystem::path& program) {
  if (auto fault = store.write_run(level, program, kAutostartArg)) return fault;
  auto enabled = startup_approved_enabled_value();
  auto fault = store.write_approval(level, enabled);
  // With no container there is nothing to approve, and allowed_at reads a missing value as
  // allowed, so the Run value alone is enough.
  if (is(fault, Kind::not_found)) return std::nullopt;
  return fault;
}

std::optional<AutostartFault> delete_at(AutostartStore& store, AutostartLevel level) {
  auto fault = store.delete_run(level);
  // An entry that is already gone counts as deleted, so disabling twice succeeds.
  if (is(fault, Kind::not_found)) return std::nullopt;
  return fault;
}

// Whether the level's approval value lets the entry run; an error other than "not found" is an error.
Result<bool> allowed_at(AutostartStore& store, AutostartLevel level) {
  auto read = store.read_approval(level);
  if (auto* fault = std::get_if<AutostartFault>(&read)) {
    if (fault->kind == Kind::not_found) return true;
    return Error{fault->text};
  }
  return startup_approval_allows(std::get<std::vector<std::uint8_t>>(read));
}

}  // namespace

std::array<std::uint8_t, 12> startup_approved_enabled_value() {
  return {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

bool startup_approval_allows(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return true;
  // Only the last eight bytes decide. In the 12-byte enabled value the leading 02 falls outside
  // them, leaving eight zeros, which allows; a single non-zero byte among the eight vetoes.
  auto tail = bytes.last(8);
  return std::all_of(tail.begin(), tail.end(), [](std::uint8_t b) { return b == 0; });
}

std::string windows_run_value(const std::filesystem::path& program, std::string_view argument) {
  std::string value = program.string();
  value += ' ';
  value += argument;
  return value;
}

Result<void> Autostart::enable() {
  auto fault = enable_at(*store_, AutostartLevel::machine, program_);
  // Only a denied machine level leads to the user level; other faults are reported at once. The
  // second result replaces the first, so if both fail the user level's text is returned.
  if (is(fault, Kind::access_denied)) fault = enable_at(*store_, AutostartLevel::user, program_);
  if (fault) return Error{fault->text};
  return {};
}

Result<void> Autostart::disable() {
  auto fault = delete_at(*store_, AutostartLevel::machine);
  if (fault && fault->kind != Kind::access_denied) return Error{fault->text};
  // The user's entry goes too, also when the machine's could not be touched.
  if (auto user_fault = delete_at(*store_, AutostartLevel::user)) return Error{user_fault->text};
  return {};
}

Result<bool> Autostart::is_enabled() {
  bool registered = false;
  for (auto level : {AutostartLevel::machine, AutostartLevel::user}) {
    auto read = store_->read_run(level);
    if (auto* fault = std::get_if<AutostartFault>(&read)) {
      if (fault->kind != Kind::not_found) return Error{fault->text};
      continue;
    }
    registered = true;
    // One Run value is enough, so the user level is read only when the machine level has none.
    break;
  }
  if (!registered) return false;

  auto machine = allowed_at(*store_, AutostartLevel::machine);
  // Both approvals are consulted whichever level holds the Run value: an entry found at the user
  // level is still off when the machine level vetoes. Returning the result as it stands passes on
  // either the error or the false.
  if (!machine || !machine.value()) return machine;
  return allowed_at(*store_, AutostartLevel::user);
}

}  // namespace palvorn
