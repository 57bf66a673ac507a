// SPDX-License-Identifier: LGPL-2.1-or-later
#include "central.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "inputs.h"
#include "output.h"
#include "replies.h"
#include "system_error.h"

#ifdef SATLINK_HAVE_PQ
#include <libpq-fe.h>
#endif

namespace tool {

namespace {

// Reads accepted sales and cancellations from a central PostgreSQL record, either one document by
// its key or a shop's whole month written out as XML files and a CSV manifest. The export's
// options are bound to the shared g_export by args_exportar, so the command line must be parsed
// before run_exportar reads them. Both routes open a Db, run a parameterized query and take the
// document out of the stored reply with document_of. Built without libpq, both entry points remain
// but only report that the feature is unavailable.
struct ExportArgs {
  CentralArgs central;
  std::string shop, month, folder;
} g_export;

#ifdef SATLINK_HAVE_PQ

// "CFe" + 44 digits, as the replies and the file names have it.
std::string normal_key(const std::string& key) {
  // The prefix is removed before the length check and put back at the end, so a key given with or
  // without it ends up as the same 47 characters, the form the query compares with.
  std::string k = key.rfind("CFe", 0) == 0 ? key.substr(3) : key;
  if (k.size() != 44 || k.find_first_not_of("0123456789") != std::string::npos)
    throw BadInput("chave inválida: " + key + " (44 dígitos, com ou sem CFe na frente)");
  return "CFe" + k;
}

// The password file: its first line, only if no one but its owner can read it.
std::string read_password(const std::string& path) {
  // No path means no password, which is not an error; Db then leaves the password out of its
  // connection parameters.
  if (path.empty()) return "";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw BadInput("não foi possível abrir o arquivo da senha central " + path + ": " +
                   satlink::system_error_text(errno));
  struct stat st {};
  // The check uses the open descriptor, not the path, so it applies to the very file that is read
  // below. Any permission bit for group or others is refused: 0600 and 0400 pass, 0640 does not.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IRWXG | S_IRWXO))) {
    close(fd);
    throw BadInput("o arquivo da senha central " + path + " deve ser legível apenas pelo dono (chmod 600)");
  }
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < 4096) text.append(buf, static_cast<std::size_t>(n));
  close(fd);
  // Cutting at the first CR or LF handles both line-ending styles; without either, find_first_of
  // returns npos and the whole text is kept.
  text = text.substr(0, text.find_first_of("\r\n"));
  if (text.empty()) throw BadInput("o arquivo da senha central " + path + " está vazio");
  return text;
}

// Flattens libpq's messages, which can span lines and end in a newline, so they fit inside a
// one-line error.
std::string one_line(std::string e) {
  for (char& ch : e)
    if (ch == '\n' || ch == '\r') ch = ' ';
  while (!e.empty() && e.back() == ' ') e.pop_back();
  return e;
}

// A read-only session on the central record.
class Db {
 public:
  explicit Db(const CentralArgs& a) {
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(a.conninfo.c_str(), &err);
    if (!opts) {
      // The message is copied before PQfreemem releases it; err can be null when memory ran out.
      std::string why = err ? one_line(err) : "sem memória";
      PQfreemem(err);
      throw BadInput("--central: endereço inválido: " + why);
    }
    bool has_password = false;
    // The array ends at an entry with a null keyword. An empty password= does not count as a
    // password, since only a non-empty value sets the flag.
    for (PQconninfoOption* o = opts; o->keyword; ++o)
      if (std::strcmp(o->keyword, "password") == 0 && o->val && *o->val) has_password = true;
    PQconninfoFree(opts);
    if (has_password)
      throw BadInput(
          "--central não deve conter a senha: use --central-senha-arquivo (um arquivo legível só pelo dono)");
    const std::string password = read_password(a.password_file);
    // libpq stops at the first null keyword. With no password, that slot is null and ends the list
    // early, so the matching entry in values is never looked at. The two arrays must stay in the
    // same order.
    const char* keys[] = {
        "dbname", "application_name", "connect_timeout", "options", password.empty() ? nullptr : "password", nullptr};
    const char* values[] = {a.conninfo.c_str(),
                            "satlink",
                            "10",
                            "-c default_transaction_read_only=on -c statement_timeout=60000 -c "
                            "client_min_messages=warning",
                            password.c_str(),
                            nullptr};
    // The final 1 makes libpq expand dbname as a full connection string. Later keywords override
    // what it contains, so the read-only and timeout options here replace any options given by the
    // user. Keep dbname first, or the string could override them instead.
    c_ = PQconnectdbParams(keys, values, 1);
    if (PQstatus(c_) != CONNECTION_OK) {
      // The error text belongs to the connection, so it is copied before PQfinish. The connection
      // must be closed here because the destructor does not run when a constructor throws.
      std::string why = one_line(PQerrorMessage(c_));
      PQfinish(c_);
      c_ = nullptr;
      throw Failure("não foi possível conectar ao registro central: " + why);
    }
  }
  ~Db() {
    if (c_) PQfinish(c_);
  }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // A type apart from BadInput, so callers can tell a failing server from a wrong argument:
  // central_document turns it into BadInput, while run_exportar returns kNoDevice.
  struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  // Rows of a query, each a vector of texts.
  std::vector<std::vector<std::string>> query(const char* sql, std::vector<std::string> params) {
    // These pointers refer to the strings in params, which must stay unchanged until PQexecParams
    // returns. Values travel apart from the SQL text and need no quoting.
    std::vector<const char*> v;
    for (const auto& p : params) v.push_back(p.c_str());
    // The owning pointer clears the result on the throw below as well as on the normal return.
    std::unique_ptr<PGresult, void (*)(PGresult*)> r(PQexecParams(c_, sql, static_cast<int>(v.size()), nullptr,
                                                                  v.data(), nullptr, nullptr, 0),
                                                     PQclear);
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK)
      throw Failure("o registro central recusou a consulta: " + one_line(PQerrorMessage(c_)));
    std::vector<std::vector<std::string>> out;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      std::vector<std::string> row;
      // A NULL column arrives as an empty string, so callers cannot tell it from empty text.
      for (int j = 0; j < PQnfields(r.get()); ++j) row.emplace_back(PQgetvalue(r.get(), i, j));
      out.push_back(std::move(row));
    }
    return out;
  }

 private:
  PGconn* c_ = nullptr;
};

// An accepted sale's or cancellation's reply, by the key in its ninth
// field (the index entries_key).
constexpr const char* kByKey =
    "SELECT function, reply FROM entries WHERE split_part(reply, '|', 9) = $1 AND function IN ('EnviarDadosVenda', "
    "'CancelarUltimaVenda') AND code IN ('06000', '07000') ORDER BY time LIMIT 1";

// Decodes the seventh field of a reply. An empty result means there is no document, either because
// the reply has fewer than nine fields or because that field is empty; callers must test for it.
std::string document_of(const std::string& reply) {
  auto f = satlink::replies::split_fields(reply);
  if (f.size() < 9 || f[6].empty()) return "";
  return decode_base64_text(f[6]);
}

#endif

}  // namespace

#ifdef SATLINK_HAVE_PQ

std::string central_document(const CentralArgs& c, const std::string& key, std::string* sale) {
  const std::string k = normal_key(key);
  try {
    Db db(c);
    auto rows = db.query(kByKey, {k});
    if (rows.empty()) throw BadInput("o registro central não tem o CF-e " + k);
    std::string xml = document_of(rows[0][1]);
    if (xml.empty()) throw BadInput("o registro central tem o CF-e " + k + " sem o documento");
    // *sale is written only when the key belongs to a cancellation and the cancelled sale is found
    // too; otherwise it keeps the caller's value. A missing sale is not an error, since the
    // cancellation's own document is still returned.
    if (sale && rows[0][0] == "CancelarUltimaVenda") {
      std::string of = cancelled_key(xml);
      if (!of.empty()) {
        auto s = db.query(kByKey, {of});
        if (!s.empty()) *sale = document_of(s[0][1]);
      }
    }
    return xml;
  } catch (const Db::Failure& e) {
    throw BadInput(e.what());
  }
}

#else

std::string central_document(const CentralArgs&, const std::string&, std::string*) {
  throw BadInput("este satlink foi compilado sem o cliente PostgreSQL (libpq): --central indisponível");
}

#endif

void args_exportar(CLI::App& sub) {
  // The options keep references to these fields and fill them during parsing, after this function
  // has returned, so they must live in g_export and not in a local.
  ExportArgs& a = g_export;
  sub.add_option("--central", a.central.conninfo,
                 "string de conexão do registro central (libpq, sem a senha; um papel só de leitura)")
      ->required()
      ->type_name("CONNINFO");
  sub.add_option("--central-senha-arquivo", a.central.password_file,
                 "arquivo com a senha do registro central (legível só pelo dono)")
      ->type_name("ARQUIVO");
  sub.add_option("--loja", a.shop, "a loja, como o seu hub a chama (--loja)")->required()->type_name("LOJA");
  sub.add_option("--mes", a.month, "o mês, na data da loja")->required()->type_name("AAAA-MM");
  sub.add_option("pasta", a.folder, "onde gravar os XML e o manifesto (criada se não existe)")
      ->required()
      ->type_name("PASTA");
}

#ifdef SATLINK_HAVE_PQ

int run_exportar(bool json, Output& out) {
  const ExportArgs& a = g_export;
  out.object()["comando"] = "exportar";
  int year = 0, mon = 0;
  char tail = 0;
  // The extra %c catches trailing characters: "2024-5x" has seven characters but converts three
  // items, not two, and is refused.
  if (a.month.size() != 7 || std::sscanf(a.month.c_str(), "%4d-%2d%c", &year, &mon, &tail) != 2 || mon < 1 ||
      mon > 12 || year < 2000)
    throw BadInput("--mes: " + a.month + " não é um mês AAAA-MM");
  char first[32], next[32];
  std::snprintf(first, sizeof first, "%04d-%02d-01", year, mon);
  // The upper bound is the first day of the next month and is excluded by the query. For 2024-12
  // the range runs from 2024-12-01 to 2025-01-01, so month lengths never matter.
  std::snprintf(next, sizeof next, "%04d-%02d-01", mon == 12 ? year + 1 : year, mon == 12 ? 1 : mon + 1);
  // An existing folder is accepted, so an export can be repeated into it and overwrites files of
  // the same name. Only the last level is created; a missing parent is an error.
  if (mkdir(a.folder.c_str(), 0755) != 0 && errno != EEXIST)
    throw BadInput("não foi possível criar a pasta " + a.folder + ": " + satlink::system_error_text(errno));
  // Declared outside the try block so that the rows outlive the Db, whose connection closes before
  // any file is written.
  std::vector<std::vector<std::string>> rows;
  try {
    Db db(a.central);
    // The shop's own dates of the month; the time's bounds (a day wider
    // each side, for any time zone) leave the other months' partitions out.
    rows = db.query(
        "SELECT function, split_part(reply, '|', 9), reply, day FROM entries WHERE shop = $1 AND day >= $2::date "
        "AND day < $3::date AND time >= $2::date - 1 AND time < $3::date + 1 AND function IN ('EnviarDadosVenda', "
        "'CancelarUltimaVenda') AND code IN ('06000', '07000') ORDER BY time, entry_id",
        {a.shop, first, next});
  } catch (const Db::Failure& e) {
    return fail(out, e.what(), kNoDevice);
  }
  struct Item {
    std::string key, kind, day, total;
  };
  std::vector<Item> items;
  std::map<std::string, bool> seen;
  long long sales_cents = 0, cancelled_cents = 0;
  int sales = 0, cancellations = 0;
  for (const auto& r : rows) {
    const std::string& key = r[1];
    // The key becomes a file name below, so only "CFe" plus 44 digits gets through. The seen
    // lookup comes last, which keeps malformed keys out of the map; as rows come in time order,
    // the earliest one for a key is used.
    if (key.size() != 47 || key.rfind("CFe", 0) != 0 || key.find_first_not_of("0123456789", 3) != std::string::npos ||
        seen[key])
      continue;
    seen[key] = true;
    const std::string xml = document_of(r[2]);
    if (xml.empty()) {
      warn("o CF-e " + key + " está no registro central sem o documento: fica fora da exportação");
      continue;
    }
    const std::string path = a.folder + "/" + key + ".xml";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(xml.data(), 1, xml.size(), f) != xml.size() || std::fclose(f) != 0) {
      if (f) std::fclose(f);
      return fail(out, "não foi possível gravar " + path + ": " + satlink::system_error_text(errno), kNoDevice);
    }
    auto fields = satlink::replies::split_fields(r[2]);
    bool sale = r[0] == "EnviarDadosVenda";
    // valorTotalCFe: the tenth field of a sale's reply, the eleventh of a
    // cancellation's.
    std::string total = fields.size() > (sale ? 9u : 10u) ? std::string(fields[sale ? 9 : 10]) : "";
    long long cents = 0;
    double v = 0;
    // Amounts are added up as whole cents to avoid drift. Adding half a cent before truncating
    // rounds to the nearest: 19.99 * 100 may land just under 1999 but still gives 1999. Text that
    // does not parse adds zero, yet the item is still counted and listed.
    if (std::sscanf(total.c_str(), "%lf", &v) == 1) cents = static_cast<long long>(v * 100 + (v >= 0 ? 0.5 : -0.5));
    (sale ? sales_cents : cancelled_cents) += cents;
    ++(sale ? sales : cancellations);
    items.push_back({key, sale ? "venda" : "cancelamento", r[3], total});
  }
  auto money = [](long long c) {
    char b[32];
    // The sign is printed separately because -5 / 100 is 0 and would lose it; -5 cents comes out
    // as -0.05.
    std::snprintf(b, sizeof b, "%s%lld.%02lld", c < 0 ? "-" : "", (c < 0 ? -c : c) / 100, (c < 0 ? -c : c) % 100);
    return std::string(b);
  };
  const std::string manifest = a.folder + "/manifesto.csv";
  FILE* m = std::fopen(manifest.c_str(), "wb");
  if (!m) return fail(out, "não foi possível gravar " + manifest + ": " + satlink::system_error_text(errno), kNoDevice);
  std::fprintf(m, "chave;tipo;data;valor\n");
  for (const Item& i : items)
    std::fprintf(m, "%s;%s;%s;%s\n", i.key.c_str(), i.kind.c_str(), i.day.c_str(), i.total.c_str());
  std::fprintf(m, "TOTAL;vendas;%d;%s\n", sales, money(sales_cents).c_str());
  std::fprintf(m, "TOTAL;cancelamentos;%d;%s\n", cancellations, money(cancelled_cents).c_str());
  // The net line subtracts cancellations from sales in both count and amount, so either can be
  // negative in a month with more cancelled than sold.
  std::fprintf(m, "TOTAL;liquido;%d;%s\n", sales - cancellations, money(sales_cents - cancelled_cents).c_str());
  // Closing writes out what is still buffered, so a failure here can mean an incomplete manifest
  // and must not be reported as success.
  if (std::fclose(m) != 0) return fail(out, "não foi possível gravar " + manifest, kNoDevice);
  out.row("loja", "Loja", a.shop);
  out.row("mes", "Mês", a.month);
  out.row("vendas", "Vendas", std::to_string(sales) + " (" + money(sales_cents) + ")");
  out.row("cancelamentos", "Cancelamentos", std::to_string(cancellations) + " (" + money(cancelled_cents) + ")");
  out.row("manifesto", "Manifesto", manifest);
  if (json) {
    // In JSON the counts are numbers and the amounts have keys of their own, whereas the rows
    // above join both in one text.
    out.object()["vendas"] = sales;
    out.object()["cancelamentos"] = cancellations;
    out.object()["valor_vendas"] = money(sales_cents);
    out.object()["valor_cancelamentos"] = money(cancelled_cents);
  }
  return kAccepted;
}

#else

int run_exportar(bool, Output& out) {
  return fail(out, "este satlink foi compilado sem o cliente PostgreSQL (libpq): exportar indisponível", kBadInput);
}

#endif

}  // namespace tool
