// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * satlink: drives a SAT CF-e fiscal device attached by USB (CDC-ACM serial
 * port) for a point-of-sale application (the "AC").
 *
 * Loading: DLLloadConfig() reads the settings and opens the port as they
 * say. It is optional: any device command or port selection function called
 * while the library is not loaded (never loaded, or after DLLFree()) first
 * performs that same load, then runs. Threads racing to make the first call
 * load it once. VersaoLib, GeraNumeroSessao and Base64ToAscii need no load
 * and trigger none. Settings come from "sattervo.ini" in the working
 * directory at the time of the load, or from the file that the environment
 * variable SATLINK_CONFIG names when it is set and not empty (same rules:
 * found or not at the load, re-read before every command; the variable is
 * looked at by each load). See README.md for the keys. A program that runs
 * with more privileges than its caller (setuid, setgid, file capabilities:
 * AT_SECURE) ignores SATLINK_CONFIG, and refuses (telling the system log) a
 * settings file that belongs to a user other than itself or root, or that
 * group or others may write. A load that runs out of file descriptors
 * (EMFILE, ENFILE) says so in the system log and is done again by the next
 * call.
 *
 * Texts returned by the library:
 *   - belong to the library: never free or modify them;
 *   - the reply or error text of a command belongs to the calling thread: it
 *     stays valid until that same thread's next command (or its exit),
 *     whatever other threads call meanwhile;
 *   - a command returns NULL only when a required pointer argument is NULL
 *     (nothing is sent then, and the thread's previous reply text stays
 *     valid);
 *   - the decoded document of Base64ToAscii() is one for the whole process
 *     (see there).
 *
 * Threads: every device command holds one library-wide lock around its whole
 * exchange, so commands from several threads run one after another.
 * DLLloadConfig, DLLFree, SetPortaSAT and GetPortaSAT wait for a running
 * command, as does any call that has to load the library first; once
 * loaded, VersaoLib, GetMapaPortasSAT, Base64ToAscii and GeraNumeroSessao
 * take no lock (GetMapaPortasSAT calls take turns among themselves only).
 * Each function below states its own rule. Every call runs with the calling
 * thread's cancellation disabled (its own state is put back on return): a
 * pthread_cancel sent meanwhile takes effect at the thread's next
 * cancellation point after the call, and the library's locks are always
 * released.
 *
 * Processes: the port is opened close-on-exec (a program the application
 * starts does not inherit it) and never on descriptors 0 to 2. In the child
 * of a fork the library starts as never loaded: its first call loads it
 * and opens a port of its own (and fails with "Erro ao tentar abrir a
 * porta" while the parent holds the port, which it keeps in exclusive
 * mode); the parent's descriptor and locks are never used there.
 *
 * One owner per port: what the library opens as the port must be a
 * character device that is a terminal (anything else is closed untouched).
 * While the library holds the port open it holds an advisory lock on it
 * (flock, exclusive, taken without waiting), which binds root as well. With
 * DEVICE:KEEP_OPEN = 1 that is from the open until DLLFree (or the port is
 * let go); with KEEP_OPEN = 0 only for each exchange, so programs that take
 * turns share a unit. A command that finds the port locked by another
 * program writes nothing and returns "Erro ao tentar abrir a porta";
 * satlink_last_error then gives SATLINK_E_OPEN, sent 0, and the text
 *   "Não foi possível abrir a porta <caminho>: em uso por outro programa
 *   (processo <pid>); nada foi enviado."
 * with " (processo <pid>)" left out when the holder cannot be found (the
 * system's lock table, /proc/locks, does not show it). <caminho> is the
 * path opened (/dev/ttyACM0). The same text is given when the terminal's
 * exclusive mode refuses an unprivileged open (EBUSY).
 *
 * Settings file: only a regular file of at most 1 MiB, of text (no NUL
 * byte), with no line of more than 1022 characters, is read; it is never
 * waited on. A file that exists but is rejected at a load is told to the
 * system log (as "satlink", with the file and the reason) and the defaults
 * apply; rejected at a re-read, the last settings stay and the diagnostic
 * log says why. satlink_settings_report() tells what a load would make of it.
 *
 * Arguments: a text argument that carries the field separator '|', a line
 * feed or a carriage return is refused before anything is sent: the
 * command returns "Argumento <nome> inválido: contém <o quê>; nada foi
 * enviado." and satlink_last_error() reports SATLINK_E_ARGUMENT. The XML of
 * a sale (dadosVenda) and of a cancellation (dadosCancelamento) may carry
 * anything; the network settings' XML (DadosConfiguracao) and the
 * certificate may span lines but carry no '|'. Control characters from
 * arguments and replies are shown escaped (\n, \r, \t, \xHH) in the log.
 *
 * A command that cannot reach the device returns one of these texts instead
 * of a reply:
 *   "Erro ao tentar abrir a porta"               no port could be opened
 *   "Timeout durante a comunicação com o SAT."   the exchange failed
 * The diagnostic log (DEBUG section of the settings) says why (a failed open
 * with the port's path and the system's reason). A log file is opened for
 * each line write-only and for appending, never through a symbolic link in
 * its place, created with the mode 0640 less the umask; a destination that
 * is the port itself is never written. Writing to standard output or
 * standard error never raises SIGPIPE: a stream whose reader has gone is
 * written no more (the system log says so). Lines a log file could not take
 * whole (a full file system) are ended where a byte still fits and counted:
 * the next line written says how many were lost. Should the
 * memory for a thread's copy of a reply run out, the command returns
 * "Memória insuficiente para devolver a resposta do SAT; consulte-a com
 * ConsultarNumeroSessao." (the exchange itself did take place).
 */
#ifndef SATLINK_H
#define SATLINK_H

#ifdef __cplusplus
extern "C" {
#endif

#define SATLINK_API __attribute__((visibility("default")))

/* ---- Library management ------------------------------------------------ */

/* Reads "sattervo.ini" (or applies the built-in defaults when it is missing
 * or rejected), and names, opens and drains the port as the DEVICE section
 * says. Failures show only in the log and in later commands' error texts.
 * Called again, it loads afresh. Not needed before the first command, which
 * loads the library itself. Waits for a running command. */
SATLINK_API void DLLloadConfig(void);

/* Closes the port. The next command (or DLLloadConfig) loads the library
 * again. Waits for a running command. */
SATLINK_API void DLLFree(void);

/* The constant version text. Needs no DLLloadConfig; takes no lock. */
SATLINK_API char *VersaoLib(void);

/* ---- SAT commands -------------------------------------------------------
 * sessao: the application's session number for the call, sent with at least
 * six digits (42 -> 000042). The device answers with the same number.
 * Text arguments are NUL-terminated and only read (see "Arguments" above
 * for what they may carry). Activation codes are masked with '*' in the
 * log; the device receives them unchanged. Any thread may call them; they
 * run one at a time under the library's lock. */

SATLINK_API char *ConsultarSAT(int sessao);
SATLINK_API char *AtivarSAT(int sessao, int subComando, const char *codigoDeAtivacao, const char *CNPJ, int cUF);
SATLINK_API char *TesteFimAFim(int sessao, const char *codigoDeAtivacao, const char *dadosVenda);
SATLINK_API char *ConsultarStatusOperacional(int sessao, const char *codigoDeAtivacao);
SATLINK_API char *ConfigurarInterfaceDeRede(int sessao, const char *codigoDeAtivacao, const char *DadosConfiguracao);
/* Asks for the reply the device gave to session numeroSessao. */
SATLINK_API char *ConsultarNumeroSessao(int sessao, const char *CodAtivacao, int numeroSessao);
SATLINK_API char *AssociarAssinatura(int sessao, const char *codativacao, const char *CNPJvalue,
                                     const char *assinaturaCNPJs);
SATLINK_API char *AtualizarSoftwareSAT(int sessao, const char *CodigoAtivacao);
SATLINK_API char *BloquearSAT(int sessao, const char *CodigoAtivacao);
SATLINK_API char *DesbloquearSAT(int sessao, const char *CodigoAtivacao);
SATLINK_API char *TrocarCodigoDeAtivacao(int sessao, const char *CodigoAtivacao, int opcao, const char *novoCodigo,
                                         const char *confNovoCodigo);
SATLINK_API char *ComunicarCertificadoICPBRASIL(int sessao, const char *codigoDeAtivacao, const char *certificado);
/* Asks for the reply of the last sale or cancellation the device issued,
 * whole, as it was issued (code 06000 or 07000 and all its fields).
 * numeroSessao is this call's own session number; the reply begins with the
 * session number of the document it reports. The timeout is
 * TIMEOUT:ConsultarUltimaSessaoFiscal (20 s by default). NULL when
 * codigoDeAtivacao is NULL. */
SATLINK_API char *ConsultarUltimaSessaoFiscal(int numeroSessao, const char *codigoDeAtivacao);

/* Sends the sale XML compressed. For an accepted sale (code 06000) the reply
 * text is its first six fields followed by the rest of the reply, and the
 * authorised CF-e is decoded into the buffer of Base64ToAscii(). A failure
 * to compress the sale or to expand the reply returns
 * "Erro na compressão dos dados". A sale of more than 1048575 characters is
 * refused whole, nothing sent: "Dados da venda maiores que o limite do SAT
 * (1048575 caracteres); nada foi enviado." */
SATLINK_API char *EnviarDadosVenda(int sessao, const char *codigoDeAtivacao, const char *dadosVenda);

/* Cancels the last sale (chave: its access key). The cancellation CF-e of
 * the reply is decoded into the buffer of Base64ToAscii(). Cancellation data
 * of more than 1048575 characters are refused whole, nothing sent: "Dados do
 * cancelamento maiores que o limite do SAT (1048575 caracteres); nada foi
 * enviado." */
SATLINK_API char *CancelarUltimaVenda(int sessao, const char *codigoDeAtivacao, const char *chave,
                                      const char *dadosCancelamento);

/* Fetches the device's log; for code 15000 it is decoded into the buffer of
 * Base64ToAscii(), otherwise that buffer is left empty. */
SATLINK_API char *ExtrairLogs(int sessao, const char *codigoDeAtivacao);

/* ---- Decoded payloads ---------------------------------------------------- */

/* The last payload decoded from a sale, cancellation or log extraction, as
 * bytes followed by a zero; empty before any. Unlike the reply texts it is
 * one buffer for the whole process, so another thread may fetch the
 * document of a sale: it changes with the next of those commands from any
 * thread, so copy it first. Takes no lock. */
SATLINK_API char *Base64ToAscii(void);
/* The same buffer, 2 MiB. */
SATLINK_API extern char lastbase64EncData[2097152];

/* ---- Port selection -----------------------------------------------------
 * Port names are relative to /dev/ (ttyACM0, pts/3), or a whole path that
 * begins with '/' (a link the user keeps to the device, such as
 * /run/user/1000/sat0), with no ".." component; either way at most 19
 * characters. The same holds for DEVICE:PORT in the fixed mode. What the
 * name leads to must be a terminal (see "One owner per port" above). */

/* The device's ports separated by ";", or "Nenhuma porta encontrada.\n".
 * The list is the calling thread's copy, valid until its next
 * GetMapaPortasSAT; calls from several threads take turns at the listing
 * and never wait for a command. */
SATLINK_API char *GetMapaPortasSAT(void);
/* The recorded port name, or "Nenhuma porta configurada.\n". The name is
 * the calling thread's copy, valid until its next GetPortaSAT. Waits for a
 * running command. */
SATLINK_API char *GetPortaSAT(void);
/* With DEVICE:PORT = API: records the port and opens it. 0 when open,
 * -1 otherwise (other port mode, NULL name, a name of 20 characters or more,
 * a ".." component, or the port cannot be opened: the log then gives the
 * path and the system's reason). Waits for a running command. */
SATLINK_API int SetPortaSAT(const char *porta);
/* Closes a descriptor; 0 for a negative one. Takes no lock. */
SATLINK_API int CloseSerial(int fd);

/* ---- Session numbers ----------------------------------------------------- */

/* A number of 0 to 999999 that differs from the last 100 it returned. Safe
 * to call from several threads: no two calls get the same number. */
SATLINK_API int GeraNumeroSessao(void);

/* ---- Cause of a failed command -------------------------------------------
 * The texts a command returns are fixed by the SAT standard and say little
 * ("Timeout durante a comunicação com o SAT."). The cause of the calling
 * thread's last device command is kept beside them, as serial libraries keep
 * an errno, for whoever asks. */

#define SATLINK_OK 0          /* the device replied (whatever its reply says) */
#define SATLINK_E_ARGUMENT 1  /* an argument was refused; nothing was sent */
#define SATLINK_E_TOO_LONG 2  /* the request does not fit a frame; nothing was sent */
#define SATLINK_E_NO_MEMORY 3 /* memory ran out before sending; nothing was sent */
#define SATLINK_E_OPEN 4      /* no port could be opened (missing, busy, no permission) */
#define SATLINK_E_WRITE                                                                           \
  5                        /* the request could not be written whole (also: the line took no more \
                              bytes before the command's deadline) */
#define SATLINK_E_HANGUP 6 /* the line hung up: the device went away */
#define SATLINK_E_NO_ANSWER                                                                     \
  7                         /* no reply before the deadline: not a byte, or a reply frame still \
                               arriving (the text then gives the bytes received) */
#define SATLINK_E_GARBLED 8 /* bytes came back, but no readable reply frame */
#define SATLINK_E_OTHER_SESSIONS                                                                     \
  9                               /* only replies of other sessions, or of other commands under this \
                                     session's number, came back */
#define SATLINK_E_PROTOCOL 10     /* a reply frame without a session number */
#define SATLINK_E_REPLY_MEMORY 11 /* the device replied, but the reply could not be kept */
#define SATLINK_E_REPLY_DECODE 12 /* the device replied, but its document could not be expanded */

/* The cause of the calling thread's last device command (one of the
 * SATLINK_* codes above; SATLINK_OK when it got the device's reply, or when
 * this thread has run no command yet). When text is not NULL, *text is set to
 * a Portuguese sentence that says what happened (with the port's path and
 * the system's reason where there is one; "" for SATLINK_OK). It belongs to
 * the library and to the calling thread, and stays valid until that thread's
 * next device command. When sent is not NULL, *sent is set to 1 when bytes
 * of the request had reached the line before the failure, so the device may
 * have acted on it (for a sale: it may have been issued; ask the device with
 * ConsultarNumeroSessao), and to 0 when nothing was sent: it counts only
 * bytes the line accepted. A command refused for a NULL argument sets
 * SATLINK_E_ARGUMENT. Takes no lock; needs no load.
 *
 * The exchange: the request is written without blocking and the reply
 * awaited within one deadline, the command's timeout, counted from the
 * write. A reply answers a command when it carries the request's session
 * number and a code of the command's own (the catalogue's code_prefix; a
 * query of a stored reply also takes that reply, whatever its code): an
 * earlier command's reply under the same number is passed over (and
 * counted in the level-2 log). With DEVICE:KEEP_OPEN = 1, a port that went
 * away since the last command (the device unplugged, and maybe back) is
 * opened again and the request sent there once, within the same deadline,
 * as long as the old line took none of it. */
SATLINK_API int satlink_last_error(const char **text, int *sent);

/* What the next load (DLLloadConfig, or the first call) would make of the
 * settings file, judged by the very checks and parser the load uses, without
 * loading the library or changing anything: which file it would read and how
 * that was chosen, whether it would take it and why not, and the values it
 * would then work with. Nothing is written to any log; the port is not
 * looked at.
 *
 * The result is UTF-8 text of "key=value" lines, each ending with a line
 * feed, always these keys in this order:
 *   format=1            the layout below; a later one only adds keys
 *   path=<file>         the file the load would read (empty when the name
 *                       in SATLINK_CONFIG is too long for any path)
 *   source=SATLINK_CONFIG | current_folder
 *                       named by the variable, or "sattervo.ini" in the
 *                       current folder (the variable unset or empty)
 *   variable_ignored=0|1
 *                       1: SATLINK_CONFIG is set, but this process runs with
 *                       more privileges than its caller (AT_SECURE) and the
 *                       library takes no name from its environment
 *   privileged=0|1      1: AT_SECURE; a file another user owns, or others
 *                       may write, is then refused
 *   state=accepted | missing | rejected
 *   reason=<text>       empty when accepted, and when missing but for a
 *                       name too long; else why, in Portuguese: the
 *                       same words the system log gets at a load (not a
 *                       regular file, over 1 MiB, NUL byte, a line of more
 *                       than 1022 characters, ownership in a privileged
 *                       process, the limit of open files reached (EMFILE,
 *                       ENFILE), the parser's refusal with its message)
 *   port=<text>         DEVICE:PORT as taken ("AUTO" without a file)
 *   keep_open=<int>     DEVICE:KEEP_OPEN as taken (1 when the file lacks
 *                       it; without a file, the value of the last load, 0
 *                       before any)
 *   log_enable=<int>    DEBUG:LOG_ENABLE (0 without a file)
 *   log_level=<int>     DEBUG:LOG_LEVEL (1 when the file lacks it; without
 *                       a file, the last load's, 0 before any)
 *   log_file=<text>     DEBUG:LOG_FILE ("" when the file lacks it, "stdout"
 *                       without a file)
 *   <timeout_key>=<int> one line per command of satlink_commands, in its
 *                       order, keyed by its timeout_key ("TIMEOUT:..."):
 *                       the seconds taken, never below its default_timeout
 *   entries=<n>         how many keys with a value the file holds (0 unless
 *                       accepted), then n lines, in the file's order:
 *   entry.<section:key>=<value>
 *                       as the parser gives them (lower-case key, the
 *                       value unquoted), known keys or not.
 * In a key or a value a backslash reads "\\", a line feed "\n" and a
 * carriage return "\r"; nothing else is escaped, so a line's key ends at
 * its first "=".
 *
 * The text belongs to the library and to the calling thread: never free or
 * modify it; it stays valid until that thread's next call of this function
 * (or its exit), whatever other threads call meanwhile. NULL only when
 * memory ran out. Takes no argument; needs no load and does not load the
 * library. Any thread may call it; it waits for a running command or load
 * (it uses the load's parser), as DLLloadConfig does. */
SATLINK_API const char *satlink_settings_report(void);

/* ---- Facts for programs that explain the set-up -------------------------
 * Automatic port selection (DEVICE:PORT = AUTO) looks at the links of
 * SATLINK_BY_ID_DIR: it takes, of the links whose names hold
 * SATLINK_MODEL_WORD (as written), the one whose name sorts last, and opens
 * the ttyACM port it points at. GetMapaPortasSAT lists the links whose names
 * hold both SATLINK_MODEL_WORD and SATLINK_MAKER_WORD (the maker word in any
 * letter case). */
#define SATLINK_BY_ID_DIR "/dev/serial/by-id"
#define SATLINK_MODEL_WORD "orvak-lume"
#define SATLINK_MAKER_WORD "tervo"

#ifdef __cplusplus
}
#endif

#endif /* SATLINK_H */
