// SPDX-License-Identifier: LGPL-2.1-or-later
#include "output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "satlink.h"
#include "system_error.h"

namespace tool {
namespace {

// Turns results into what the user sees and into the exit code. A command fills an Output with
// text rows and a JSON object side by side, mostly through show_reply or fail, and main prints one
// of the two forms once at the end. Error and warning lines skip that buffer and go to standard
// error at once. The quiet flag is shared by the whole process and silences warn, but not alert or
// fail.
bool quiet_ = false;

// Characters, not bytes, so that accented labels line up.
std::size_t width(const std::string& s) {
  // Counts every byte except UTF-8 continuation bytes (10xxxxxx): "Sessão" has 7 bytes but gives
  // 6.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

void set_quiet(bool q) { quiet_ = q; }
bool quiet() { return quiet_; }

void warn(const std::string& message) {
  if (!quiet_) std::fprintf(stderr, "satlink: aviso: %s\n", message.c_str());
}

void alert(const std::string& message) { std::fprintf(stderr, "satlink: aviso: %s\n", message.c_str()); }

// Joins text and cause with ": ", or with a space when the text already ends in a full stop. "Erro
// ao tentar abrir a porta" and "Nenhum SAT encontrado" give "Erro ao tentar abrir a porta: nenhum
// SAT encontrado".
std::string failure_text(const Outcome& o) {
  if (o.cause_text.empty()) return o.text;
  // The library's text stays as it is; its cause reads as the rest of the
  // sentence, or as a sentence of its own after a full stop.
  const bool stop = !o.text.empty() && o.text.back() == '.';
  std::string cause = o.cause_text;
  // The capital is lowered only when a small letter follows it, so a cause that starts with an
  // acronym such as "SAT" keeps it.
  if (!stop && cause.size() > 1 && std::isupper(static_cast<unsigned char>(cause[0])) &&
      std::islower(static_cast<unsigned char>(cause[1])))
    cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
  return o.text + (stop ? " " : ": ") + cause;
}

// An empty key makes a text-only row. A repeated key overwrites the JSON value, while the text
// keeps both rows.
void Output::row(const std::string& key, const std::string& label, const std::string& value) {
  if (!key.empty()) object_[key] = value;
  rows_.push_back({label, value});
}

void Output::print() const {
  if (json_) {
    // Device text may not be valid UTF-8, on which dump would throw by default; the replace
    // handler puts U+FFFD in place of the bad bytes.
    std::cout << object_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    std::cout.flush();
    return;
  }
  std::ostream& to = rows_to_stderr_ ? std::cerr : std::cout;
  // Plain lines have no label and do not widen the column. With "Mensagem" (8) as the longest
  // label, "Código" (6) gets 8 - 6 + 1 = 3 spaces after its colon.
  std::size_t label_width = 0;
  for (const auto& [label, value] : rows_)
    if (!label.empty()) label_width = std::max(label_width, width(label));
  for (const auto& [label, value] : rows_) {
    if (label.empty()) {
      to << value << "\n";
    } else {
      to << label << ":" << std::string(label_width - width(label) + 1, ' ') << value << "\n";
    }
  }
  to.flush();
}

std::string cause_id(int cause) {
  switch (cause) {
    case SATLINK_OK:
      return "";
    case SATLINK_E_ARGUMENT:
      return "argumento";
    case SATLINK_E_TOO_LONG:
      return "longo_demais";
    case SATLINK_E_NO_MEMORY:
      return "sem_memoria";
    case SATLINK_E_OPEN:
      return "porta";
    case SATLINK_E_WRITE:
      return "escrita";
    case SATLINK_E_HANGUP:
      return "desligou";
    case SATLINK_E_NO_ANSWER:
      return "sem_resposta";
    case SATLINK_E_GARBLED:
      return "ilegivel";
    case SATLINK_E_OTHER_SESSIONS:
      return "outras_sessoes";
    case SATLINK_E_PROTOCOL:
      return "protocolo";
    case SATLINK_E_REPLY_MEMORY:
      return "memoria_resposta";
    case SATLINK_E_REPLY_DECODE:
      return "documento";
    default:
      return "outra";
  }
}

// Only records the failure in the JSON object; printing that object is left to main. Exit codes
// without a wording of their own, kNoDevice among them, read "falha".
int fail(Output& out, const std::string& message, int exit_code) {
  std::fprintf(stderr, "satlink: %s\n", message.c_str());
  auto& j = out.object();
  j["resultado"] = exit_code == kBadInput      ? "entrada inválida"
                   : exit_code == kUnknown     ? "desconhecido"
                   : exit_code == kInterrupted ? "interrompido"
                                               : "falha";
  j["erro"] = message;
  return exit_code;
}

// Busy is tested before acceptance, so a code such as 6098 (6098 % 1000 = 98) gives kBusy whatever
// the command.
int verdict(const std::string& command, const replies::Reply& reply) {
  if (!reply.is_reply) return kNoDevice;
  // xx098: the device is busy with something else and did not do it.
  if (reply.code >= 0 && reply.code % 1000 == 98) return kBusy;
  return replies::accepted(command, reply.code) ? kAccepted : kRefused;
}

int show_reply(Output& out, const std::string& command, const Outcome& outcome,
               const std::vector<std::string>& hidden) {
  auto& j = out.object();
  j["comando"] = command;
  if (outcome.null) return fail(out, command + ": a biblioteca recusou um argumento vazio", kNoDevice);
  const replies::Reply reply = replies::parse_reply(command, outcome.text);
  if (!reply.is_reply) {
    // The cause goes into the JSON only when the library named one.
    if (outcome.cause != SATLINK_OK) {
      j["causa"] = cause_id(outcome.cause);
      j["causa_texto"] = outcome.cause_text;
    }
    // Recognised by the wording: a cause text that begins with "o hub" drops the hint to run
    // diagnostico. Rewording those texts changes this test.
    const bool hub = outcome.cause_text.rfind("o hub", 0) == 0;
    return fail(out, command + ": " + failure_text(outcome) + (hub ? "" : " (para saber por quê: satlink diagnostico)"),
                kNoDevice);
  }

  const int rc = verdict(command, reply);
  // A session number the caller already stored is kept.
  if (!j.contains("sessao") && reply.session >= 0) j["sessao"] = reply.session;  // chosen by a hub
  j["resultado"] = rc == kAccepted ? "aceito" : rc == kBusy ? "ocupado" : "recusado";
  // Relies on parse_reply giving at least two values whenever is_reply is true.
  j["codigo"] = reply.values[1];
  j["mensagem"] = std::string(reply.message());
  // This refers to the element inside j. An ordered_json object keeps its members in a vector, so
  // adding a new key to j while the loop runs could leave the reference dangling; the loop only
  // reads j.
  auto& fields = j["campos"] = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < reply.values.size(); ++i) {
    const std::string& value = reply.values[i];
    // Values beyond the known layout are kept in JSON by position, counted from 1: index 7 becomes
    // "campo_8". They get no text row.
    if (i >= reply.layout.size()) {
      fields["campo_" + std::to_string(i + 1)] = value;
      continue;
    }
    const replies::Field& f = reply.layout[i];
    const std::string name(f.name);
    if (std::find(hidden.begin(), hidden.end(), name) == hidden.end()) fields[name] = value;
    // The text shows what a person reads: no payloads, no empty optional fields.
    if (f.kind == replies::Kind::Payload) continue;
    // A fiscal document's refusal says what the authority said, even nothing.
    const bool always = name == "EEEEE" || name == "mensagem" ||
                        ((name == "cod" || name == "mensagemSEFAZ") && reply.get("CCCC"));
    if (!always && value.empty()) continue;
    std::string label(f.label);
    // A query about another session that answers of itself ("Sessão não
    // existe") carries its own number: not the one asked.
    if (name == "numeroSessao" && j.contains("sessao_consultada") &&
        std::atoi(value.c_str()) != j["sessao_consultada"].get<int>())
      label = "Sessão desta consulta";
    // The key is empty because the value is already under "campos"; a key here would also add a
    // member to j and could invalidate fields.
    out.row("", label, value.empty() ? "(nenhum)" : replies::render_value(f, value));
  }
  if (rc == kBusy)
    std::fprintf(stderr, "satlink: %s: o SAT está ocupado (%s) e não fez o pedido; tente de novo em instantes\n",
                 command.c_str(), reply.values[1].c_str());
  return rc;
}

// Truncates an existing file before writing, so a failure part way leaves it incomplete. Empty
// bytes still create an empty file.
bool write_file(const std::string& path, const std::string& bytes, std::string& error) {
  const bool to_stdout = path == "-";
  const int fd = to_stdout ? STDOUT_FILENO : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const std::string name = to_stdout ? "a saída padrão" : path;
  if (fd < 0) {
    error = "não foi possível criar " + path + ": " + satlink::system_error_text(errno);
    return false;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal handled before anything was written is no failure; the same write is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "não foi possível gravar " + name + ": " + satlink::system_error_text(errno);
      if (!to_stdout) ::close(fd);
      return false;
    }
    // write may take less than it was given: if 600 of 1000 bytes go out, the next round starts at
    // 600 with 400 left.
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too. Standard
  // output stays open for what is printed later.
  if (!to_stdout && ::close(fd) != 0) {
    error = "não foi possível gravar " + path + ": " + satlink::system_error_text(errno);
    return false;
  }
  return true;
}

}  // namespace tool
