// Owners for the libxml2 and xmlsec objects Sealbrook uses, on the tree's
// owner pattern (platform/owner.h). Every such object lives in one of these.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>
#include <xmlsec/keys.h>
#include <xmlsec/xmldsig.h>

#include "platform/owner.h"

namespace sealbrook {

template <typename T, auto Free>
using XmlOwner = keystead::Owner<T, Free>;

namespace detail {
inline void freeXmlText(xmlChar* text) noexcept {
    xmlFree(text);
}
// xmlSaveClose flushes and frees; its answer is read through the buffer.
inline void closeSave(xmlSaveCtxt* save) noexcept {
    xmlSaveClose(save);
}
}  // namespace detail

using XmlDocPtr = XmlOwner<xmlDoc, xmlFreeDoc>;
using XmlParserCtxtPtr = XmlOwner<xmlParserCtxt, xmlFreeParserCtxt>;
using XmlBufferPtr = XmlOwner<xmlBuffer, xmlBufferFree>;
using XmlSaveCtxtPtr = XmlOwner<xmlSaveCtxt, detail::closeSave>;
using XmlTextPtr = XmlOwner<xmlChar, detail::freeXmlText>;
using XmlSecKeyPtr = XmlOwner<xmlSecKey, xmlSecKeyDestroy>;
using XmlSecKeyDataPtr = XmlOwner<xmlSecKeyData, xmlSecKeyDataDestroy>;
using XmlSecDSigCtxPtr = XmlOwner<xmlSecDSigCtx, xmlSecDSigCtxDestroy>;

}  // namespace sealbrook
