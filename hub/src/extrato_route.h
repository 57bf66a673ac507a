// SPDX-License-Identifier: LGPL-2.1-or-later
// GET /hub/v1/extrato/<sessao>: the extrato of a sale or cancellation the
// unit issued, from the reply kept in the journal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hub {

struct ExtratoPage {
  int status = 200;          // 200, or the HTTP status of a refusal
  std::string body;          // the extrato, or the reason of the refusal
  std::string content_type;  // for status 200
  std::string file_name;     // for Content-Disposition, status 200
};

// The issued document's XML that a sale's (06000) or cancellation's
// (07000) reply carries in arquivoCFeBase64; nothing for any other reply.
std::optional<std::string> issued_document(std::string_view reply);

// The extrato of `cfe_xml` in `format` ("" or "pdf", "png", "escpos",
// "texto") on `width` mm paper ("" or "80", "58"). `name` (the session)
// names the file.
ExtratoPage extrato_page(const std::string& cfe_xml, const std::string& format, const std::string& width,
                         const std::string& name);

}  // namespace hub
