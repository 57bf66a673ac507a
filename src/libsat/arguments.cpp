// SPDX-License-Identifier: LGPL-2.1-or-later
// A command's arguments as data: the catalogue's kinds and the styles beside
// them say how each is checked, shown in the argument line and written in
// the request, so a command that is its arguments and nothing more has no
// code of its own.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "libsat/command.h"
#include "utils/log.h"

namespace satlink {

namespace {

// Every departure names an argument the catalogue lists: a misspelt one
// would silently change nothing.
consteval bool styles_name_catalogue_arguments() {
  for (const ArgStyleFor& s : kArgStyles) {
    bool found = false;
    for (const satlink_command& c : satlink_commands) {
      if (std::string_view(c.function) != s.function) continue;
      for (std::size_t i = 0; i < c.argument_count; ++i)
        found = found || std::string_view(c.arguments[i].name) == s.argument;
    }
    if (!found) return false;
  }
  return true;
}
static_assert(styles_name_catalogue_arguments(), "kArgStyles names an argument the catalogue does not list");

bool is_number(const satlink_argument& a) { return a.kind == SATLINK_ARG_INT; }

// What an argument carries that would break the request's fields or the
// log's lines, as the refusal names it; nullptr when nothing.
const char* breaks_the_line(const char* text, ArgKind kind) {
  if (kind == ArgKind::FiscalDocument) return nullptr;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '|') return "o separador de campos '|'";
    if (kind == ArgKind::Field && *p == '\n') return "uma quebra de linha (LF)";
    if (kind == ArgKind::Field && *p == '\r') return "um retorno de carro (CR)";
  }
  return nullptr;
}

// A number as its slot writes it.
struct NumberText {
  char text[24];
};
NumberText number_text(long n, bool two_digits) {
  NumberText t{};
  std::snprintf(t.text, sizeof t.text, two_digits ? "%02ld" : "%ld", n);
  return t;
}

}  // namespace

Arguments::Arguments(const CommandInfo& info, std::initializer_list<ArgValue> values) : info_(info) {
  std::size_t i = 0;
  for (const ArgValue& v : values) {
    if (i == kMaxArgs) break;
    values_[i++] = v;
  }
}

const char* Arguments::text_of(std::size_t i) const {
  return i == document_ && copy_ ? copy_->text() : values_[i].text;
}

bool Arguments::present(int session) const {
  const void* texts[kMaxArgs] = {};
  std::size_t n = 0;
  for (std::size_t i = 0; i < info_.command->argument_count; ++i) {
    if (!is_number(info_.command->arguments[i])) texts[n++] = values_[i].text;
  }
  return args_present(info_, session, texts, n);
}

char* Arguments::refuse() const {
  for (std::size_t i = 0; i < info_.command->argument_count; ++i) {
    const satlink_argument& a = info_.command->arguments[i];
    if (is_number(a) || values_[i].text == nullptr) continue;
    const char* what = breaks_the_line(values_[i].text, info_.styles[i].check);
    if (what == nullptr) continue;
    log::line(kTagLib, "%s:%d argumento %s recusado: contém %s; nada foi enviado.\n", command_context.command,
              command_context.session, a.name, what);
    char text[kErrorTextSize];
    std::snprintf(text, sizeof text, "Argumento %s inválido: contém %s; nada foi enviado.", a.name, what);
    return command_error(text, SATLINK_E_ARGUMENT);
  }
  return nullptr;
}

char* Arguments::copy_document() {
  for (std::size_t i = 0; i < info_.command->argument_count; ++i) {
    if (info_.command->arguments[i].kind != SATLINK_ARG_XML) continue;
    copy_.emplace(values_[i].text);
    if (!copy_->ok()) {
      copy_.reset();
      return command_error(kErrNoMemory);
    }
    document_ = i;
  }
  return nullptr;
}

void Arguments::log_line(int session) const {
  if (!log::on()) return;
  const satlink_command& c = *info_.command;
  if (c.argument_count == 0) {
    log::line(kTagAcSat, "%s:%d (args=none)\n", command_context.command, session);
    return;
  }
  // Each slot is "<separator><label>=<value>", the value cut to its width;
  // a slot not shown is empty.
  struct Slot {
    const char* separator = "";
    const char* label = "";
    const char* equals = "";
    int width = 0;
    const char* value = "";
  } slots[kMaxArgs];
  log::MaskedCode masks[kMaxArgs];
  NumberText numbers[kMaxArgs];
  const char* separator = "";
  for (std::size_t i = 0; i < c.argument_count; ++i) {
    const satlink_argument& a = c.arguments[i];
    const ArgStyle& style = info_.styles[i];
    if (style.show == ArgShow::Hidden) continue;
    Slot& s = slots[i];
    s.separator = separator;
    separator = ", ";
    s.label = style.label != nullptr ? style.label : a.name;
    s.equals = "=";
    s.width = style.width;
    if (is_number(a)) {
      numbers[i] = number_text(values_[i].number, false);
      s.value = numbers[i].text;
      s.width = -1;
    } else if (style.show == ArgShow::Length) {
      numbers[i] = number_text(static_cast<long>(std::strlen(values_[i].text)), false);
      s.value = numbers[i].text;
      s.width = -1;
    } else if (a.kind == SATLINK_ARG_CODE) {
      masks[i] = log::mask(values_[i].text);
      s.value = masks[i].text;
    } else {
      s.value = text_of(i);
    }
  }
  static_assert(kMaxArgs == 4, "one format slot per argument");
  log::line(kTagAcSat, "%s:%d (args=%s%s%s%.*s%s%s%s%.*s%s%s%s%.*s%s%s%s%.*s)\n", command_context.command, session,
            slots[0].separator, slots[0].label, slots[0].equals, slots[0].width, slots[0].value, slots[1].separator,
            slots[1].label, slots[1].equals, slots[1].width, slots[1].value, slots[2].separator, slots[2].label,
            slots[2].equals, slots[2].width, slots[2].value, slots[3].separator, slots[3].label, slots[3].equals,
            slots[3].width, slots[3].value);
}

std::size_t Arguments::format(int session) const {
  const satlink_command& c = *info_.command;
  const char* values[kMaxArgs] = {"", "", "", ""};
  const char* bars[kMaxArgs] = {"", "", "", ""};
  NumberText numbers[kMaxArgs];
  for (std::size_t i = 0; i < c.argument_count; ++i) {
    bars[i] = "|";
    if (is_number(c.arguments[i])) {
      numbers[i] = number_text(values_[i].number, info_.styles[i].two_digits);
      values[i] = numbers[i].text;
    } else {
      values[i] = text_of(i);
    }
  }
  static_assert(kMaxArgs == 4, "one format slot per argument");
  return format_request("%06d|%s%s%s%s%s%s%s%s%s", session, command_context.command, bars[0], values[0], bars[1],
                        values[1], bars[2], values[2], bars[3], values[3]);
}

char* plain_command(const CommandInfo& info, int session, std::initializer_list<ArgValue> values) {
  Arguments args(info, values);
  return run_command(info, session, args, [&] {
    if (char* refused = args.refuse()) return refused;
    if (char* no_memory = args.copy_document()) return no_memory;
    args.log_line(session);
    char* reply = exchange(args.format(session));
    args.release_document();
    return reply;
  });
}

}  // namespace satlink
