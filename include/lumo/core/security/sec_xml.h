/* A bounded pull reader for the small XML documents of access control
 * (governance, permissions). It works in place over the caller's bytes,
 * allocates nothing and follows at most LUMO_SEC_XML_DEPTH nested elements.
 * It reads elements, attributes (skipped), character data, comments, the
 * XML declaration and processing instructions; a DOCTYPE, CDATA section or
 * anything malformed ends the document with SEC_XML_ERROR. The documents
 * are signed by their authority, yet they are read as hostile input. */
#ifndef LUMO_CORE_SECURITY_SEC_XML_H
#define LUMO_CORE_SECURITY_SEC_XML_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "lumo/lumo_opts.h"

#ifdef __cplusplus
extern "C" {
#endif

struct sec_xml_span {
    const char* p;
    uint32_t n;
};

enum sec_xml_event {
    SEC_XML_START, /* an element opens; it is the top of the stack */
    SEC_XML_END,   /* the top element closes; popped by the next call */
    SEC_XML_TEXT,  /* character data of the top element, trimmed, not empty */
    SEC_XML_DONE,  /* the root element closed; only whitespace, comments follow */
    SEC_XML_ERROR
};

struct sec_xml {
    const char* buf;
    uint32_t len;
    uint32_t pos;
    uint32_t depth;
    bool pop;       /* the top element closed with the last event */
    bool root_done; /* the root element closed */
    bool self_end;  /* the last START was <x/>: its END comes next */
    struct sec_xml_span stack[LUMO_SEC_XML_DEPTH];
};

void sec_xml_init(struct sec_xml* x, const char* buf, uint32_t len);
/* The next event; text is filled for SEC_XML_TEXT. After SEC_XML_DONE or
 * SEC_XML_ERROR the same event comes again. */
enum sec_xml_event sec_xml_next(struct sec_xml* x, struct sec_xml_span* text);
/* True when the element at depth d (1 = root) is named name. */
bool sec_xml_at(const struct sec_xml* x, uint32_t d, const char* name);
/* Copies character data into out (cap bytes, terminator included),
 * replacing the five predefined entities and numeric character references
 * of ASCII; false when it does not fit or holds a reference it cannot
 * replace, or a control character. */
bool sec_xml_text_copy(struct sec_xml_span t, char* out, size_t cap);

#ifdef __cplusplus
}
#endif

#endif
