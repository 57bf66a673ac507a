// SPDX-License-Identifier: LGPL-2.1-or-later
/* satlink-extrato: the extrato (receipt) of an issued CF-e, for the till's
 * thermal printer (ESC/POS), as PDF, as PNG and as plain text.
 *
 * The input is the XML the SAT device returned: a sale's CFe or a
 * cancellation's CFeCanc (layouts 0.07 and 0.08), as UTF-8 text. The
 * library reads it, lays out the extrato for 80 mm (48 columns) or 58 mm
 * (32 columns) paper and renders it; a second call sends the bytes to a
 * printer.
 *
 * Every function may be called from any thread; none keeps state between
 * calls except the calling thread's last error text. No function throws or
 * aborts on bad input: each returns one of the codes below. */
#ifndef SATLINK_EXTRATO_H
#define SATLINK_EXTRATO_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(SATLINK_EXTRATO_BUILD)
#define SATLINK_EXTRATO_EXPORT __attribute__((visibility("default")))
#else
#define SATLINK_EXTRATO_EXPORT
#endif

/* Results. 0 is success; every failure is negative. */
#define SATLINK_EXTRATO_OK 0
#define SATLINK_EXTRATO_E_ARGUMENT (-1)    /* a null pointer, or an option out of range */
#define SATLINK_EXTRATO_E_XML (-2)         /* the input is not well-formed XML */
#define SATLINK_EXTRATO_E_DOCUMENT (-3)    /* well-formed, but not an issued CFe or CFeCanc */
#define SATLINK_EXTRATO_E_RENDER (-4)      /* a barcode or the drawing failed */
#define SATLINK_EXTRATO_E_DESTINATION (-5) /* the printer or file could not take the bytes */
#define SATLINK_EXTRATO_E_MEMORY (-6)      /* out of memory */

/* Output formats. */
#define SATLINK_EXTRATO_ESCPOS 0 /* ESC/POS commands for a thermal printer */
#define SATLINK_EXTRATO_PDF 1    /* one page as long as the extrato; pages of 300 mm, each with the key, past that */
#define SATLINK_EXTRATO_PNG 2    /* one image as long as the extrato (see satlink_extrato_render_page) */
#define SATLINK_EXTRATO_TEXT 3   /* UTF-8 lines, without barcodes */

/* Whose consumer-app message goes beside the QR code. */
#define SATLINK_EXTRATO_UF_SP 35
#define SATLINK_EXTRATO_UF_CE 23

typedef struct satlink_extrato_options {
  /* sizeof(satlink_extrato_options) as the caller knows it: fields past
   * that size take their defaults, so older callers keep working. */
  size_t size;
  int paper_mm;           /* 80 (48 columns, the default) or 58 (32 columns) */
  int summary;            /* 1: summary extrato, without the item lines */
  int show_anonymous;     /* 1: "CONSUMIDOR NÃO IDENTIFICADO" when the sale names no consumer */
  int uf;                 /* SATLINK_EXTRATO_UF_SP (default) or SATLINK_EXTRATO_UF_CE */
  const char* qr_message; /* NULL: the state's message; else this UTF-8 text beside the QR code */
  int escpos_raster;      /* 1: QR and barcodes as raster images (GS v 0), for printers without
                           * their own QR and Code 128 commands; 0 (default): the printer's commands */
  int escpos_cut;         /* 1 (default): feed and cut at the end; 0: feed only */
  int png_scale;          /* PNG pixels per printer dot (8 dots per mm): 1 to 8, default 2 */
} satlink_extrato_options;

/* Fills `options` with the defaults and sets its size. Null: nothing. */
SATLINK_EXTRATO_EXPORT void satlink_extrato_options_init(satlink_extrato_options* options);

/* Renders the extrato of `xml` (`xml_len` bytes; the text need not end in
 * NUL) in `format`.
 *
 * For a cancellation (CFeCanc), `sale_xml` may give the cancelled sale's
 * CFe: its QR code needs the sale's assinaturaQRCODE, which the CFeCanc does
 * not carry. Without it (NULL) the cancelled sale's part has no QR code.
 * For a sale, `sale_xml` is ignored.
 *
 * `options` NULL means the defaults. On success returns SATLINK_EXTRATO_OK
 * and sets *out to a buffer of *out_len bytes that belongs to the caller and
 * is released with satlink_extrato_free(). On failure returns a negative
 * code, leaves *out NULL and *out_len 0, and the reason is in
 * satlink_extrato_last_error(). */
SATLINK_EXTRATO_EXPORT int satlink_extrato_render(const char* xml, size_t xml_len, const char* sale_xml,
                                                  size_t sale_xml_len, const satlink_extrato_options* options,
                                                  int format, unsigned char** out, size_t* out_len);

/* As satlink_extrato_render(), one page at a time. A PNG taller than an
 * image can be (32767 pixels) is cut between lines into images that are
 * not, each with the key and its number at the foot; a shorter one is one
 * page, as satlink_extrato_render() makes it but always at the options'
 * scale. Every other format is one page. `page` counts from 1; `pages`
 * (may be NULL) gets the number of pages, also when `page` is past the
 * last (then E_ARGUMENT). */
SATLINK_EXTRATO_EXPORT int satlink_extrato_render_page(const char* xml, size_t xml_len, const char* sale_xml,
                                                       size_t sale_xml_len, const satlink_extrato_options* options,
                                                       int format, int page, unsigned char** out, size_t* out_len,
                                                       int* pages);

/* Releases a buffer from satlink_extrato_render(). Null: nothing. */
SATLINK_EXTRATO_EXPORT void satlink_extrato_free(void* buffer);

/* Sends `len` bytes to a printer or file. `destination` is one of:
 *   cups:QUEUE          a CUPS queue, as a raw job (the server is the
 *                       system's, or CUPS_SERVER's)
 *   tcp:HOST[:PORT]     a network printer's raw port (9100 by default)
 *   HOST:PORT           the same, when the text has no "/"
 *   anything else       a path: a character device such as /dev/usb/lp0 is
 *                       written as it is; a regular file is created or
 *                       replaced whole
 * Network waits are bounded (10 seconds to connect, 30 for each write).
 * Returns SATLINK_EXTRATO_OK, or SATLINK_EXTRATO_E_DESTINATION (or
 * E_ARGUMENT for a null pointer or an empty destination) with the reason in
 * satlink_extrato_last_error(). Nothing is sent when the destination does
 * not parse. */
SATLINK_EXTRATO_EXPORT int satlink_extrato_send(const unsigned char* data, size_t len, const char* destination);

/* Whether `destination` reads as satlink_extrato_send() takes it, without
 * opening or connecting to anything: a program checks it before a sale so
 * that a mistyped printer is refused before anything is issued. Returns
 * SATLINK_EXTRATO_OK, E_ARGUMENT (null or empty) or E_DESTINATION, with the
 * reason in satlink_extrato_last_error(). */
SATLINK_EXTRATO_EXPORT int satlink_extrato_check_destination(const char* destination);

/* Whether `destination` can take a job now, as far as can be known
 * without sending one: a device node exists and this process may write to
 * it; a file's folder exists and may be written; a host name resolves; a
 * CUPS queue exists and accepts jobs. A program checks it before a sale so
 * that a printer that cannot be reached is refused before anything is
 * issued. It may take as long as a name lookup or a question to the CUPS
 * server. Returns as satlink_extrato_check_destination(). */
SATLINK_EXTRATO_EXPORT int satlink_extrato_probe_destination(const char* destination);

/* The calling thread's last failure, in Portuguese (UTF-8); "" when there
 * was none. The text belongs to the library and stays valid until the same
 * thread's next call. */
SATLINK_EXTRATO_EXPORT const char* satlink_extrato_last_error(void);

/* A fixed text for a result code, in Portuguese. Never NULL. */
SATLINK_EXTRATO_EXPORT const char* satlink_extrato_strerror(int code);

/* The library's version, "MAJOR.MINOR.PATCH". */
SATLINK_EXTRATO_EXPORT const char* satlink_extrato_version(void);

#ifdef __cplusplus
}
#endif

#endif /* SATLINK_EXTRATO_H */
