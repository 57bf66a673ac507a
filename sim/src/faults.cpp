// SPDX-License-Identifier: LGPL-2.1-or-later
// The fault catalogue and the scripts the faults make around the model's
// reply.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>

#include "satsim/simulator.h"

namespace satsim {

namespace {

// The library's default reply timeout of each command it sends.
struct LibraryTimeout {
  std::string_view command;
  int seconds;
};
constexpr LibraryTimeout kLibraryTimeouts[] = {
    {"EnviarDadosVenda", 25},
    {"TrocarCodigoDeAtivacao", 20},
    {"TrocarCodigoDeAtivacaoSAT", 20},
    {"AtivarSAT", 300},
    {"CancelarUltimaVenda", 8},
    {"ConsultarSAT", 3},
    {"TesteFimAFim", 20},
    {"ConsultarStatusOperacional", 10},
    {"ConsultarNumeroSessao", 20},
    {"ConfigurarInterfaceDeRede", 35},
    {"AssociarAssinatura", 20},
    {"AtualizarSoftwareSAT", 1800},
    {"ExtrairLogs", 40},
    {"BloquearSAT", 300},
    {"DesbloquearSAT", 300},
    {"ComunicarCertificadoICPBRASIL", 300},
    {"ConsultarUltimaSessaoFiscal", 20},
};

// The 1500 ms of other-type and bad-checksum are longer than the one-second
// drain with which the library drops a frame, so that the good reply that
// follows is not drained with it.
//
// The trials are what the fault matrix runs against every command. A trial
// whose command ends within the fault's own traffic may take that traffic
// and a margin of a second; one that waits out the timeout, a second past it.
using enum Seen;
constexpr FaultInfo kCatalogue[] = {
    {Fault::None, "none", 0, 0, "a resposta na hora", {{"None", 0, 0, Reply, false, 1000}}},
    {Fault::Delay, "delay", 1000, 0, "uma pausa de ms, depois a resposta", {{"Delay", 500, 0, Reply, false, 1500}}},
    {Fault::Silence, "silence", 0, 0, "nenhuma resposta", {{"Silence", 0, 0, NoReply, true, 1000}}},
    {Fault::OtherTypeFirst,
     "other-type",
     1500,
     0,
     "um quadro do tipo ACK, uma pausa de ms, depois a resposta",
     {{"OtherTypeFirst", 0, 0, Reply, false, 2500}}},
    {Fault::BadChecksumFirst,
     "bad-checksum",
     1500,
     0,
     "a resposta com a soma de verificação errada, uma pausa de ms, depois a resposta",
     {{"BadChecksumFirst", 0, 0, Reply, false, 2500}}},
    {Fault::OtherSessionFirst,
     "other-session",
     0,
     0,
     "a resposta de outra sessão, depois a resposta",
     {{"OtherSessionFirst", 0, 0, Reply, false, 1000}}},
    {Fault::ShortHeader,
     "short-header",
     0,
     0,
     "7 bytes de um cabeçalho, depois silêncio",
     {{"ShortHeader", 0, 0, NoReply, true, 1000}}},
    {Fault::LongLength,
     "long-length",
     0,
     0,
     "um cabeçalho que declara 64 bytes a mais do que seguem, depois silêncio",
     {{"LongLength", 0, 0, NoReply, true, 1000}}},
    {Fault::Busy,
     "busy",
     0,
     0,
     "o código de ocupado do comando (xx098); o pedido não é processado",
     {{"Busy", 0, 0, Seen::Busy, false, 1000}}},
    // The library sees the line close at once.
    {Fault::HangUp,
     "hang-up",
     0,
     0,
     "fecha o pseudoterminal em vez de responder",
     {{"HangUp", 0, 0, NoReply, false, 1500}},
     "Um novo é aberto um segundo depois."},
    {Fault::Chatter,
     "chatter",
     20000,
     100,
     "32 bytes de lixo (nunca um byte 0x01) a cada intervalo durante ms, depois a resposta",
     {{"ChatterPastDeadline", kPastTimeout, 100, NoReply, true, 1000}}},
    // Skipped replies of other sessions do not move the deadline.
    {Fault::OtherSessionRepeated,
     "other-sessions",
     20000,
     2000,
     "a resposta de outra sessão a cada intervalo durante ms, depois a resposta",
     {{"OtherSessionsThenReply", 1500, 300, Reply, false, 2500},
      {"OtherSessionsPastDeadline", kPastTimeout, 2000, NoReply, true, 1000}}},
    {Fault::SplitReply,
     "split-reply",
     50,
     0,
     "a resposta em quatro pedaços (cortada dentro do cabeçalho, no seu fim e no meio do conteúdo) com pausas de ms",
     {{"SplitReply", 200, 0, Reply, false, 1500}}},
    {Fault::LateReply,
     "late-reply",
     0,
     0,
     "a resposta depois de ms (padrão: 1 s após o tempo limite padrão da biblioteca para o comando, "
     "4 s para ConsultarSAT)",
     {{"LateReply", kPastTimeout, 0, NoReply, true, 1000}}},
    {Fault::NoiseThenReply,
     "noise-then-reply",
     1000,
     100,
     "lixo na linha durante ms (32 bytes a cada intervalo), depois a resposta",
     {{"NoiseThenReply", 1500, 10, Reply, false, 2500}}},
    {Fault::FalseStartThenReply,
     "false-start-then-reply",
     1000,
     100,
     "um falso início de quadro (o byte de tipo e um comprimento absurdo), lixo durante ms, depois a resposta",
     {{"FalseStartThenReply", 200, 0, Reply, false, 1200}},
     "O byte de tipo é 0x01; o lixo vem em 32 bytes a cada intervalo."},
    // The stall, then the reply at once.
    {Fault::StallInput,
     "stall-input",
     2000,
     0,
     "para de ler a entrada durante ms quando um pedido começa a chegar (a linha enche), depois lê e responde",
     {{"StallInput", 500, 0, Reply, false, 1500}},
     "O pedido começa a chegar quando se vê o nome do comando. Um pedido que nunca chega inteiro não gasta a "
     "contagem de *--next*."},
    // The previous reply (another command's, under the same session number)
    // comes first.
    {Fault::RepeatPrevious,
     "repeat-previous",
     0,
     0,
     "a resposta anterior do SAT outra vez (quando houver), depois a resposta",
     {{"RepeatPrevious", 0, 0, Reply, false, 1000, true}},
     "A última que enviou, a qualquer pedido: como um aparelho que ainda manda a resposta de um comando anterior "
     "com o mesmo número de sessão."},
};

// Looks a fault up row by row and hands out a reference into the static table, so the reference
// stays valid for the whole run.
const FaultInfo& info(Fault fault) {
  for (const auto& f : kCatalogue)
    if (f.fault == fault) return f;
  // The first row must stay None: a value missing from the table gets its name and its zero
  // defaults.
  return kCatalogue[0];
}

}  // namespace

std::span<const FaultInfo> fault_catalogue() { return kCatalogue; }

std::optional<int> library_timeout_s(std::string_view command) {
  for (const auto& e : kLibraryTimeouts)
    if (e.command == command) return e.seconds;
  return std::nullopt;
}

int stall_input_ms(int delay_ms) { return delay_ms > 0 ? delay_ms : info(Fault::StallInput).default_ms; }

std::string fault_help() {
  std::string out;
  for (const auto& f : kCatalogue) {
    std::string line = "  " + std::string(f.name);
    // Descriptions start at column 26: "  none" is 6 characters and gets 20 spaces. The size is
    // tested first because 26 minus a longer name would wrap round as an unsigned number; such a
    // name gets one space.
    line.append(line.size() < 26 ? 26 - line.size() : 1, ' ');
    line += f.description;
    if (f.default_ms || f.default_interval_ms) {
      line += " (padrão:";
      if (f.default_ms) line += " ms " + std::to_string(f.default_ms);
      // The leading comma relies on each row that has an interval also having a default ms, as the
      // catalogue's rows do.
      if (f.default_interval_ms) line += ", intervalo " + std::to_string(f.default_interval_ms);
      line += ")";
    }
    out += line + "\n";
  }
  return out;
}

std::string fault_manual() {
  std::string out;
  for (const auto& f : kCatalogue) {
    std::string text(f.description);
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    if (f.default_ms || f.default_interval_ms) {
      text += " (padrão:";
      if (f.default_ms) text += " ms " + std::to_string(f.default_ms);
      if (f.default_interval_ms)
        text += std::string(f.default_ms ? "," : "") + " intervalo " + std::to_string(f.default_interval_ms);
      text += ")";
    }
    text += ".";
    if (!f.manual.empty()) text += " " + std::string(f.manual);
    out += (out.empty() ? "" : "\n\n") + ("*" + std::string(f.name) + "*\n\t" + text);
  }
  return out;
}

std::string_view fault_name(Fault fault) { return info(fault).name; }

// The match is exact and case-sensitive. An unknown name gives nullopt, whereas fault_name turns
// an unknown value into "none".
std::optional<Fault> parse_fault(std::string_view name) {
  for (const auto& f : kCatalogue)
    if (f.name == name) return f.fault;
  return std::nullopt;
}

Step Step::raw(Bytes b) {
  Step s;
  s.kind = Kind::Bytes;
  s.bytes = std::move(b);
  return s;
}
// The payload is framed here, with its length and checksum, so the step holds finished bytes like
// any raw step.
Step Step::text(std::string_view payload, uint8_t seq) { return raw(reply_frame(payload, seq)); }
Step Step::pause(int ms) {
  Step s;
  s.kind = Kind::Pause;
  s.ms = ms;
  return s;
}
Step Step::answer() { return Step{}; }
Step Step::hang_up() {
  Step s;
  s.kind = Kind::HangUp;
  return s;
}

Script fault_script(Fault fault, const Request& request, std::string_view reply, int delay_ms, int interval_ms,
                    std::string_view previous) {
  const uint8_t seq = request.sequence;
  Bytes good = reply_frame(reply, seq);
  const FaultInfo& row = info(fault);
  const int ms = delay_ms > 0 ? delay_ms : row.default_ms;
  const int every = interval_ms > 0 ? interval_ms : row.default_interval_ms;
  auto other_session = [&] {
    char session[24];
    std::snprintf(session, sizeof session, "%06lld", static_cast<long long>(request.session()) + 1);
    // The last fiscal session's reply carries that session's number, not
    // the query's: what another session leaves on the line is the answer to
    // some other command.
    if (request.command() == "ConsultarUltimaSessaoFiscal") return std::string(session) + "|08000|SAT em operação";
    std::string other(reply);
    other.replace(0, std::min(other.find('|'), other.size()), session);
    return other;
  };
  // Something every `every` ms for `total` ms, then the reply.
  auto repeated = [&](Script out, int total, const std::function<Bytes()>& what) {
    for (int t = 0; t < total; t += std::max(every, 1)) {
      out.push_back(Step::raw(what()));
      out.push_back(Step::pause(std::min(std::max(every, 1), total - t)));
    }
    out.push_back(Step::raw(good));
    return out;
  };
  std::mt19937 random(static_cast<uint32_t>(request.session()) * 2654435761u + seq);
  auto garbage = [&] {
    std::uniform_int_distribution<int> byte(0x02, 0xFF);  // never 0x01
    Bytes b(32);
    for (auto& x : b) x = static_cast<uint8_t>(byte(random));
    return b;
  };
  switch (fault) {
    case Fault::None:
    case Fault::StallInput:  // the stall came before the request was read
      return {Step::raw(good)};
    case Fault::RepeatPrevious:
      if (previous.empty()) return {Step::raw(good)};
      return {Step::text(previous, seq), Step::raw(good)};
    case Fault::Delay:
      return {Step::pause(ms), Step::raw(good)};
    case Fault::Silence:
      return {};
    case Fault::OtherTypeFirst:
      return {Step::raw(control_frame(0x06)), Step::pause(ms), Step::raw(good)};
    case Fault::BadChecksumFirst: {
      Bytes bad = good;
      const uint8_t wrong = static_cast<uint8_t>(good.back() + 1);
      bad.pop_back();
      bad.push_back(wrong);
      return {Step::raw(bad), Step::pause(ms), Step::raw(good)};
    }
    case Fault::OtherSessionFirst:
      return {Step::text(other_session(), seq), Step::raw(good)};
    case Fault::ShortHeader:
      return {Step::raw(Bytes(good.begin(), good.begin() + 7))};
    case Fault::LongLength: {
      // The header promises 64 bytes more than the payload that follows.
      Bytes f = good;
      auto declared = static_cast<uint32_t>(reply.size() + 64);
      for (int i = 0; i < 4; ++i) f[9 + static_cast<std::size_t>(i)] = static_cast<uint8_t>(declared >> (8 * i));
      f.back() = checksum(f.data() + 1, f.size() - 2);
      return {Step::raw(f)};
    }
    case Fault::Busy:
      return {Step::text(busy_reply(request), seq)};
    case Fault::HangUp:
      return {Step::hang_up()};
    case Fault::Chatter:
    case Fault::NoiseThenReply:
      return repeated({}, ms, garbage);
    case Fault::FalseStartThenReply: {
      // Garbage, then a data frame's type byte and a header declaring 0xFFFFFFF0 bytes:
      // far beyond any reply, so a reader that believes it waits for ever.
      Bytes start = garbage();
      start.insert(start.end(), {0x01, seq, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0xFF, 0xFF, 0xFF});
      return repeated({Step::raw(start)}, ms, garbage);
    }
    case Fault::OtherSessionRepeated: {
      const Bytes other = reply_frame(other_session(), seq);
      return repeated({}, ms, [&] { return other; });
    }
    case Fault::SplitReply: {
      const std::size_t m = good.size() - 14;
      const std::size_t cuts[] = {7, 13, 13 + m / 2, good.size()};
      Script out;
      std::size_t from = 0;
      for (std::size_t cut : cuts) {
        if (cut <= from) continue;
        if (from) out.push_back(Step::pause(ms));
        out.push_back(Step::raw(
            Bytes(good.begin() + static_cast<std::ptrdiff_t>(from), good.begin() + static_cast<std::ptrdiff_t>(cut))));
        from = cut;
      }
      return out;
    }
    case Fault::LateReply: {
      const auto timeout_s = library_timeout_s(request.command());
      if (delay_ms <= 0 && !timeout_s) return {Step::raw(good)};  // the serve loop's trace says why
      return {Step::pause(delay_ms > 0 ? delay_ms : *timeout_s * 1000 + 1000), Step::raw(good)};
    }
  }
  return {};
}

}  // namespace satsim
