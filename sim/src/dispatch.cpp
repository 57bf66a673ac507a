// SPDX-License-Identifier: LGPL-2.1-or-later
// One request: recorded, traced, handed to a script, a fault or the device
// model, and what they make of it put on the line.
#include <charconv>
#include <optional>

#include "impl.h"
#include "trace.h"

namespace satsim {

namespace {

constexpr std::size_t kExchangesKept = 50;

// The session number heads every reply: a request without one cannot be
// answered.
bool strict_int(const std::string& s) {
  // from_chars refuses a leading "+", so one is taken off first. White space is not skipped: "+12"
  // passes, while " 12", "12a" and "+" alone do not.
  std::string_view v(s);
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  int out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return !v.empty() && ec == std::errc() && end == v.data() + v.size();
}

}  // namespace

// Plays the steps in order. False means the line is finished, after a hang-up or a pause cut
// short; true means the next request can be read. The model is passed as a function, so a script
// without an Answer step never runs the command.
bool Simulator::Impl::run(const Script& script, const Request& r, const std::function<const ModelReply&()>& model) {
  for (const Step& step : script) {
    switch (step.kind) {
      case Step::Kind::Bytes:
        write_frame(step.bytes);
        break;
      case Step::Kind::Pause:
        if (!sleep_ms(step.ms)) return false;
        break;
      case Step::Kind::Answer: {
        const ModelReply& m = model();
        write_frame(
            reply_frame(std::string_view(reinterpret_cast<const char*>(m.wire.data()), m.wire.size()), r.sequence));
        break;
      }
      case Step::Kind::HangUp:
        hang_up();
        return false;
    }
  }
  return true;
}

bool Simulator::Impl::handle(const Bytes& frame) {
  Request r = parse_request(frame);
  bool whole, reveal;
  {
    std::lock_guard lock(mu);
    whole = trace_whole;
    reveal = reveal_codes;
  }
  // Traced before it is counted: whoever waits for the request then finds
  // its line too.
  say("<- " + trace::request(r, whole, reveal));
  {
    std::lock_guard lock(mu);
    requests.push_back(r);
    if (request_limit && requests.size() > request_limit)
      requests.erase(requests.begin(), requests.end() - static_cast<std::ptrdiff_t>(request_limit));
    cv.notify_all();
  }
  if (!r.checksum_ok) {
    say("   soma de verificação errada: quadro descartado");
    return true;
  }
  if (r.fields.empty() || !strict_int(r.fields[0])) {
    say("   sem número de sessão: não há a quem responder");
    return true;
  }

  enum class Mode { Scripted, Faulted, HangUp } mode;
  Script script;
  FaultRule chosen;
  {
    std::lock_guard lock(mu);
    if (hang_countdown > 0 && --hang_countdown == 0) {
      mode = Mode::HangUp;
    } else if (!scripts.empty()) {
      mode = Mode::Scripted;
      script = std::move(scripts.front());
      scripts.pop_front();
    } else {
      mode = Mode::Faulted;
      if (rule.fault != Fault::None && (rule.command.empty() || rule.command == r.command())) {
        chosen = rule;
        if (rule.count > 0 && --rule.count == 0) rule = FaultRule{};
      }
    }
  }

  std::string previous;
  {
    std::lock_guard lock(mu);
    previous = last_reply;
  }
  std::optional<ModelReply> reply;
  auto model = [&]() -> const ModelReply& {
    if (!reply) {
      std::lock_guard lock(state_mu);
      reply = answer(state, r);
      // The reply leaves only once the state that made it is on disk.
      commit();
    }
    return *reply;
  };
  if (mode == Mode::HangUp) {
    model();
    script = {Step::hang_up()};
  } else if (mode == Mode::Faulted) {
    if (chosen.fault == Fault::Busy) {
      script = fault_script(chosen.fault, r, {});
    } else {
      if (chosen.fault == Fault::LateReply && chosen.delay_ms <= 0 && !library_timeout_s(r.command()))
        say("   erro: late-reply sem tempo limite da biblioteca para o comando '" + r.command().substr(0, 64) +
            "' (dê --delay-ms); a resposta vai sem atraso");
      const ModelReply& m = model();
      script = fault_script(chosen.fault, r,
                            std::string_view(reinterpret_cast<const char*>(m.wire.data()), m.wire.size()),
                            chosen.delay_ms, chosen.interval_ms, previous);
    }
  }

  Exchange x;
  x.at = std::time(nullptr);
  x.sequence = r.sequence;
  x.session = r.fields[0];
  x.command = r.command().substr(0, 64);
  x.fault = mode == Mode::Scripted ? "script"
            : mode == Mode::HangUp ? "hang-up"
                                   : std::string(fault_name(chosen.fault));
  if (chosen.fault == Fault::Busy) x.reply = busy_reply(r);
  else if (reply) x.reply = reply->text.substr(0, 300);
  {
    std::lock_guard lock(mu);
    exchanges.push_back(x);
    if (exchanges.size() > kExchangesKept) exchanges.pop_front();
  }
  if (whole && reply)
    say("   resposta do modelo (" + std::to_string(reply->text.size()) +
        " bytes): " + trace::printable(reply->text, std::string::npos));
  const bool go_on = run(script, r, model);
  // What the device answered last, as a device that repeats itself would
  // send it again: a reply it never sent whole is none.
  const bool replied = go_on && chosen.fault != Fault::Silence && chosen.fault != Fault::ShortHeader;
  if (replied && (chosen.fault == Fault::Busy || reply)) {
    const std::string sent = chosen.fault == Fault::Busy
                                 ? busy_reply(r)
                                 : std::string(reinterpret_cast<const char*>(reply->wire.data()), reply->wire.size());
    std::lock_guard lock(mu);
    last_reply = sent;
  }
  return go_on;
}

int Simulator::Impl::stall_for(const std::string& command) const {
  std::lock_guard lock(mu);
  if (rule.fault != Fault::StallInput || (!rule.command.empty() && rule.command != command)) return 0;
  // Scripts queued come first: they answer the next request as they say.
  if (!scripts.empty()) return 0;
  return stall_input_ms(rule.delay_ms);
}

}  // namespace satsim
