// SPDX-License-Identifier: LGPL-2.1-or-later
// The system's reasons (errno) in Portuguese, whatever the locale: the C
// library says them in English unless a Portuguese locale is installed, and
// the programs' messages are Portuguese throughout.
#pragma once

#include <cerrno>
#include <string>

namespace satlink {

// Turns an error number into a short Portuguese phrase through a single switch. It works on the
// number it is given and does not read errno itself, so a caller must copy errno before another
// library call can change it. A number with no case of its own still gives a text: 0 becomes "erro
// do sistema 0".
inline std::string system_error_text(int e) {
  switch (e) {
    case ENOENT:
      return "não existe";
    case EACCES:
      return "permissão negada";
    case EPERM:
      return "operação não permitida";
    case EROFS:
      return "sistema de arquivos só para leitura";
    case ENOSPC:
      return "sem espaço no disco";
    // EDQUOT comes from POSIX, not from the C++ standard's list for <cerrno>, so a platform
    // without it cannot compile this header.
    case EDQUOT:
      return "cota de disco esgotada";
    case EFBIG:
      return "arquivo grande demais";
    case EISDIR:
      return "é uma pasta";
    case ENOTDIR:
      return "um componente do caminho não é uma pasta";
    case ENAMETOOLONG:
      return "nome longo demais";
    case ELOOP:
      return "ligações simbólicas demais";
    case EEXIST:
      return "já existe";
    case EBUSY:
      return "em uso (outro processo a mantém em modo exclusivo)";
    case ENXIO:
      return "o dispositivo não responde (desligado?)";
    case ENODEV:
      return "dispositivo inexistente";
    case EIO:
      return "erro de entrada e saída";
    // EWOULDBLOCK has this same value on Linux, so a case for it beside this one would be a
    // duplicate label and fail to compile.
    case EAGAIN:
      return "recurso temporariamente indisponível";
    case EINTR:
      return "interrompido";
    case EINVAL:
      return "argumento inválido";
    // EMFILE is the process's own limit on open files and ENFILE the whole system's; both read
    // alike here.
    case EMFILE:
    case ENFILE:
      return "arquivos abertos demais";
    case ENOMEM:
      return "sem memória";
    case EPIPE:
      return "a outra ponta fechou a conexão";
    case ECONNREFUSED:
      return "conexão recusada";
    case ECONNRESET:
      return "conexão interrompida pela outra ponta";
    case ETIMEDOUT:
      return "tempo esgotado";
    case EHOSTUNREACH:
      return "máquina inalcançável";
    case ENETUNREACH:
      return "rede inalcançável";
    case ENETDOWN:
      return "a rede está fora do ar";
    case EADDRNOTAVAIL:
      return "endereço indisponível";
    case EADDRINUSE:
      return "endereço já em uso";
    case EAFNOSUPPORT:
      return "família de endereços não suportada";
    case ENOLCK:
      return "sem travas disponíveis";
    case ENOTTY:
      return "não é um terminal";
    case ETXTBSY:
      return "arquivo em uso";
    default:
      return "erro do sistema " + std::to_string(e);
  }
}

}  // namespace satlink
