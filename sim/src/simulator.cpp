// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulator's public face: life cycle, scripting and faults, and what
// tests read back.
#include "satsim/simulator.h"

#include <unistd.h>

#include "cfe.h"
#include "impl.h"

namespace satsim {

// Forwards the public calls to one Impl, whose shared data is split between three mutexes: life_mu
// serialises opening and closing the line, mu covers the settings, scripts and records that tests
// set or read, and state_mu covers the device state. Where life_mu and mu are both needed, life_mu
// is taken first, and mu is released before say, stop_line or start_line runs. The getters that
// take mu return copies, while state() hands out a reference to be used under state_mutex().
Simulator::Simulator() : impl_(std::make_unique<Impl>()) {
  std::lock_guard lock(impl_->state_mu);
  DeviceState& s = impl_->state;
  s.log.push_back(cfe::timestamp(cfe::now(s)) + "|SAT|info|equipamento iniciado");
  ++s.log_total;
}

Simulator::~Simulator() {
  // The line is stopped before mu is taken, because stop() takes life_mu and that one comes first.
  stop();
  std::lock_guard lock(impl_->mu);
  for (int fd : impl_->retired) close(fd);
  impl_->retired.clear();
}

bool Simulator::start() {
  std::lock_guard life(impl_->life_mu);
  return impl_->start_line();
}

void Simulator::stop() {
  std::lock_guard life(impl_->life_mu);
  impl_->stop_line(false);
}

bool Simulator::reopen() {
  std::lock_guard life(impl_->life_mu);
  // Both halves run under a single hold of life_mu, so no other start, stop or unplug can slip in
  // between; the result is that of the start.
  impl_->stop_line(true);
  return impl_->start_line();
}

bool Simulator::unplug() {
  std::lock_guard life(impl_->life_mu);
  {
    // mu is held just for the test; life_mu, still held, keeps another unplug or replug from
    // running before the flag is set below.
    std::lock_guard lock(impl_->mu);
    if (impl_->unplugged) return false;
  }
  impl_->say("-- desconectado");
  impl_->stop_line(true);
  std::lock_guard lock(impl_->mu);
  impl_->unplugged = true;
  // Cleared so that a pulled cable does not also read as a hang-up in hung_up().
  impl_->hung = false;
  return true;
}

bool Simulator::replug() {
  std::lock_guard life(impl_->life_mu);
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->unplugged) return false;
  }
  impl_->say("-- reconectado");
  return impl_->start_line();
}

bool Simulator::plugged() const {
  std::lock_guard lock(impl_->mu);
  return !impl_->unplugged && !impl_->hung && impl_->line_open;
}

void Simulator::on_line(std::function<void(const std::string&)> callback) {
  std::lock_guard lock(impl_->mu);
  impl_->line_callback = std::move(callback);
}

bool Simulator::hung_up() const {
  std::lock_guard lock(impl_->mu);
  return impl_->hung;
}

std::string Simulator::slave_path() const {
  std::lock_guard lock(impl_->mu);
  return impl_->slave_path;
}

std::string Simulator::port_name() const {
  std::string p = slave_path();
  // rfind from position 0 matches only a prefix: "/dev/pts/3" gives "pts/3", and any other path
  // comes back whole.
  return p.rfind("/dev/", 0) == 0 ? p.substr(5) : p;
}

std::vector<Request> Simulator::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

bool Simulator::wait_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  // mu is released while waiting, so requests can arrive; the result is false if fewer than n are
  // held when the limit runs out.
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->requests.size() >= n; });
}

void Simulator::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

void Simulator::set_request_limit(std::size_t limit) {
  std::lock_guard lock(impl_->mu);
  impl_->request_limit = limit;
}

void Simulator::script(Script s) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.push_back(std::move(s));
}

void Simulator::set_fault(Fault f, int delay_ms, int interval_ms) {
  FaultRule r;
  r.fault = f;
  r.delay_ms = delay_ms;
  r.interval_ms = interval_ms;
  set_fault_rule(r);
}

void Simulator::set_fault_rule(const FaultRule& rule) {
  std::lock_guard lock(impl_->mu);
  // Fault::None also drops the delay and interval given with it.
  impl_->rule = rule.fault == Fault::None ? FaultRule{} : rule;
}

FaultRule Simulator::fault_rule() const {
  std::lock_guard lock(impl_->mu);
  return impl_->rule;
}

std::vector<Exchange> Simulator::recent_exchanges() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->exchanges.begin(), impl_->exchanges.end()};
}

void Simulator::set_trace_whole(bool whole) {
  std::lock_guard lock(impl_->mu);
  impl_->trace_whole = whole;
}

void Simulator::set_trace_codes(bool reveal) {
  std::lock_guard lock(impl_->mu);
  impl_->reveal_codes = reveal;
}

void Simulator::hang_up_after(int n) {
  std::lock_guard lock(impl_->mu);
  impl_->hang_countdown = n > 0 ? n : 0;
}

void Simulator::set_frame_timeout(std::chrono::milliseconds t) {
  std::lock_guard lock(impl_->mu);
  impl_->frame_timeout = t;
}

std::size_t Simulator::discarded_bytes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->discarded;
}

void Simulator::set_trace(std::function<void(const std::string&)> trace) {
  std::lock_guard lock(impl_->mu);
  impl_->trace = std::move(trace);
}

void Simulator::set_share_exclusive(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->share_exclusive = on;
}

void Simulator::set_reserve_numbers(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->reserve_numbers = on;
}

DeviceState& Simulator::state() { return impl_->state; }
std::mutex& Simulator::state_mutex() { return impl_->state_mu; }

}  // namespace satsim
