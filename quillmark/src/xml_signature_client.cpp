// CXMLSignatureClient: template, references and objects, the login with its
// five attempts, the signature through Sealbrook, and the read-back.
#include "quillmark/xml_signature_client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "pkcs11/session.h"
#include "platform/scope_exit.h"
#include "platform/secret.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "sealbrook/sealbrook.h"
#include "toolkit/console_pin.h"
#include "toolkit/page_file.h"
#include "toolkit/x509_loader.h"

using keystead::com::ComPtr;

namespace {

// The cleared login marker: CR LF TAB LF CR and its NUL.
constexpr char kClearedLoginMark[6] = {'\r', '\n', '\t', '\n', '\r', '\0'};
// Seven letters and the NUL make eight bytes, all of which are copied into the mark.
constexpr char kLoginMark[] = "Logined";

// Besides being what the token's login reports for a wrong PIN, this is what loginSmartCard
// returns when all attempts are used up.
constexpr int kPinIncorrect = 21;
constexpr int kPinLocked = 52;

}  // namespace

CXMLSignatureClient::CXMLSignatureClient() {
    m_refURIMap.clear_Map();
    // Needed before the first use: loginMarked takes all contents but the cleared marker as a
    // login, even a mark full of zeros.
    clearUserPIN();
}

CXMLSignatureClient::~CXMLSignatureClient() = default;

// The test is for the absence of the cleared marker, not for the presence of kLoginMark. All six
// bytes are compared, including the NUL.
bool CXMLSignatureClient::loginMarked() const {
    return std::memcmp(m_chLoginMark, kClearedLoginMark, sizeof kClearedLoginMark) != 0;
}

// Resets only the mark. The token's session is not touched, so a login there stays in force;
// forgetLogin ends both.
int CXMLSignatureClient::clearUserPIN() {
    std::memset(m_chLoginMark, 0, sizeof m_chLoginMark);
    std::memcpy(m_chLoginMark, kClearedLoginMark, sizeof kClearedLoginMark);
    return 0;
}

// The mark goes first, so the next signature asks for the PIN whatever the logout does. The token
// is asked to log out only when it says that it is logged in.
void CXMLSignatureClient::forgetLogin() {
    clearUserPIN();
    if (m_cTokenUtil.isLoggedIn()) {
        m_cTokenUtil.Logout();
    }
}

// The PIN comes from the console, and the certificate and agency type play no part in it. pchPwd
// must have room for kPinBufferSize bytes.
int CXMLSignatureClient::setUILoginSmartCard(const char* /*pchCertificateB64*/, char* pchPwd,
                                             int /*loginAgencyType*/) {
    try {
        return keystead::toolkit::readPinFromConsole(stdin, stdout, pchPwd, kPinBufferSize);
    } catch (...) {
        return fail(99, "CXMLSignatureClient::setUILoginSmartCard -> unknown error");
    }
}

// Keeps the id of the Signature element that later calls work on. The old id is cleared first, so
// a failed allocation leaves none rather than the previous one.
int CXMLSignatureClient::setSigID(const char* signatureId) {
    try {
        m_pchSigID.clear();
        m_bHasSigID = false;
        try {
            m_pchSigID = signatureId ? signatureId : "";
        } catch (const std::bad_alloc&) {
            return fail(2,
                        "CXMLSignatureClient::setSigID -> Signature ID buffer memory allocation "
                        "failed");
        }
        // Null and "" both leave an empty string, so this flag alone tells whether an id was
        // given.
        m_bHasSigID = signatureId != nullptr;
        return 0;
    } catch (...) {
        return fail(99, "CXMLSignatureClient::setSigID -> unknown error");
    }
}

// The id is stored only after the document has loaded, so a failed load leaves the earlier id in
// place although the earlier document is gone. Codes from the helpers are passed on unchanged,
// with their text put behind this method's name.
int CXMLSignatureClient::createTemplateByFile(const char* templateFile, const char* signatureId) {
    try {
        if (int rc = m_DOMUtils.createXDOMDocByFile(templateFile); rc != 0) {
            return fail(rc, "CXMLSignatureClient::createTemplateByFile -> %s",
                        m_DOMUtils.getErrMsg());
        }
        return setSigID(signatureId);
    } catch (...) {
        return fail(99, "CXMLSignatureClient::createTemplateByFile -> unknown error");
    }
}

int CXMLSignatureClient::createTemplateByString(const wchar_t* templateContent,
                                                const char* signatureId) {
    try {
        if (int rc = m_DOMUtils.createXDOMDocByString(templateContent); rc != 0) {
            return fail(rc, "CXMLSignatureClient::createTemplateByString -> %s",
                        m_DOMUtils.getErrMsg());
        }
        return setSigID(signatureId);
    } catch (...) {
        return fail(99, "CXMLSignatureClient::createTemplateByString -> unknown error");
    }
}

// The document must already exist, and the map keeps only its path. The URI has to match the one
// in the Reference, as sign looks it up by exact comparison.
int CXMLSignatureClient::addURIDocumentByFile(const char* referenceURI, const char* documentPath) {
    try {
        if (int rc = m_refURIMap.add_RefURIDocPath2Map(referenceURI, documentPath); rc != 0) {
            return fail(rc, "CXMLSignatureClient::addURIDocumentByFile -> %s",
                        m_refURIMap.getErrMsg());
        }
        return 0;
    } catch (...) {
        return fail(99, "CXMLSignatureClient::addURIDocumentByFile -> unknown error");
    }
}

int CXMLSignatureClient::addURIDocumentByString(const char* referenceURI,
                                                const char* documentContent) {
    try {
        if (int rc = m_refURIMap.add_RefURIDocString2Map(referenceURI, documentContent); rc != 0) {
            return fail(rc, "CXMLSignatureClient::addURIDocumentByString -> %s",
                        m_refURIMap.getErrMsg());
        }
        return 0;
    } catch (...) {
        return fail(99, "CXMLSignatureClient::addURIDocumentByString -> unknown error");
    }
}

// The object goes to the Signature named by m_pchSigID in the loaded document, so a template has
// to be created first.
int CXMLSignatureClient::addObjectByString(const char* objectDocContent, const char* objectId,
                                           const char* objectMime, const char* objectEncode) {
    try {
        if (int rc = m_DOMUtils.addObjNode2SigNode(m_pchSigID.c_str(), objectDocContent, objectId,
                                                   objectMime, objectEncode);
            rc != 0) {
            return fail(rc, "CXMLSignatureClient::addObjectByString -> %s", m_DOMUtils.getErrMsg());
        }
        return 0;
    } catch (...) {
        return fail(99, "CXMLSignatureClient::addObjectByString -> unknown error");
    }
}

int CXMLSignatureClient::addObjectByFile(const char* objectDocPath, const char* objectId,
                                         const char* objectMime, const char* objectEncode) {
    try {
        const char* path = objectDocPath ? objectDocPath : "";
        struct stat info {};
        // This first look is what separates a missing file, reported as 3, from one that exists
        // but is refused by the open, reported as 19.
        if (::stat(path, &info) != 0) {
            return fail(3, "CXMLDOMUtils::addObjectByFile -> error during _stat %s", path);
        }
        // One descriptor of a regular file: a FIFO, a device or a directory
        // is refused without waiting on it.
        keystead::platform::FileDescriptor file =
            keystead::toolkit::openPageFile(path, keystead::toolkit::PageFileUse::Read);
        if (!file) {
            return fail(19, "CXMLSignatureClient::addObjectByFile -> error during fopen %s", path);
        }
        // The size of the file that was opened, not of whatever the name
        // meant a moment before.
        if (::fstat(file.get(), &info) != 0) {
            return fail(3, "CXMLDOMUtils::addObjectByFile -> error during _stat %s", path);
        }
        std::unique_ptr<char[]> content;
        // The size is fixed at this point. A file that grows afterwards is taken only up to this
        // length, and one that shrinks ends in error 3 below.
        std::size_t size = static_cast<std::size_t>(info.st_size);
        try {
            // The extra zeroed byte ends the content with a NUL, which it needs because it is
            // passed on as a plain C string without a length.
            content.reset(new char[size + 1]());
        } catch (const std::bad_alloc&) {
            return fail(2,
                        "CXMLSignatureClient::addObjectByFile -> Object content buffer memory "
                        "allocation failed");
        }
        std::size_t done = 0;
        // A read may return less than was asked for, so it is repeated from where the last one
        // stopped. An interrupted read is tried again, while an error or an early end leaves done
        // below size.
        while (done < size) {
            ssize_t n = ::read(file.get(), content.get() + done, size - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        if (done != size) {
            return fail(3, "CXMLDOMUtils::addObjectByFile -> error during fread %s", path);
        }
        if (int rc = m_DOMUtils.addObjNode2SigNode(m_pchSigID.c_str(), content.get(), objectId,
                                                   objectMime, objectEncode);
            rc != 0) {
            return fail(rc, "CXMLSignatureClient::addObjectByFile -> %s", m_DOMUtils.getErrMsg());
        }
        return 0;
    } catch (...) {
        return fail(99, "CXMLSignatureClient::addObjectByFile -> unknown error");
    }
}

// Works on the Signature named by m_pchSigID, so like the objects, references have to be added
// after the template and before sign.
int CXMLSignatureClient::addReference(const char* referenceTemplate) {
    try {
        if (int rc = m_DOMUtils.addRefNode2SigNode(m_pchSigID.c_str(), referenceTemplate);
            rc != 0) {
            return fail(rc, "CXMLSignatureClient::addReference -> %s", m_DOMUtils.getErrMsg());
        }
        return 0;
    } catch (...) {
        return fail(99, "CXMLSignatureClient::addReference -> unknown error");
    }
}

int CXMLSignatureClient::getSignedDocumentByFile(const char* signedDocPath) {
    try {
        if (int rc = m_DOMUtils.getXDOMDocByFile(signedDocPath); rc != 0) {
            return fail(rc, "CXMLSignatureClient::getSignedDocumentByFile -> %s",
                        m_DOMUtils.getErrMsg());
        }
        return 0;
    } catch (...) {
        return fail(99, "CXMLSignatureClient::getSignedDocumentByFile -> unknown error");
    }
}

// Turns the step at which the export stopped into the matching message. length stays 0 on failure,
// as getXDOMDocBytes sets it only at the end. sign and getSignedDocumentByString both export
// through here.
int CXMLSignatureClient::exportDocument(std::unique_ptr<char[]>& text, int& length) {
    length = 0;
    // One save gives the size and the bytes: the document is not serialised
    // twice while it stays the same.
    CXMLDOMUtils::ByteExportStep failed = CXMLDOMUtils::ByteExportStep::Size;
    const int rc = m_DOMUtils.getXDOMDocBytes(text, &length, &failed);
    if (rc == 0) {
        return 0;
    }
    switch (failed) {
        case CXMLDOMUtils::ByteExportStep::Size:
            return fail(rc, "CXMLSignatureClient::getSignedDocumentByString ->(1) %s",
                        m_DOMUtils.getErrMsg());
        case CXMLDOMUtils::ByteExportStep::Buffer:
            // This text is written here because the failed allocation left no message of its own
            // in m_DOMUtils.
            return fail(2,
                        "CXMLSignatureClient::getSignedDocumentByString -> Result buffer memory "
                        "allocation failed");
        case CXMLDOMUtils::ByteExportStep::Bytes:
            break;
    }
    return fail(rc, "CXMLSignatureClient::getSignedDocumentByString ->(2) %s",
                m_DOMUtils.getErrMsg());
}

// The old result is dropped before the export starts, and the new one is stored only when
// complete, so after an error there is no result instead of an outdated one.
int CXMLSignatureClient::getSignedDocumentByString() {
    try {
        m_pchResult.reset();
        std::unique_ptr<char[]> text;
        int length = 0;
        if (int rc = exportDocument(text, length); rc != 0) {
            return rc;
        }
        m_pchResult = std::move(text);
        return 0;
    } catch (...) {
        return fail(99, "CXMLSignatureClient::getSignedDocumentByString -> unknown error");
    }
}

// Reads the current tree, not m_pchResult, so getSignedDocumentByString does not have to be called
// first.
int CXMLSignatureClient::get_Result(BSTR* result) {
    try {
        if (int rc = m_DOMUtils.getXDOMDocByString(result); rc != 0) {
            return fail(rc, "CXMLSignatureClient::get_Result -> %s", m_DOMUtils.getErrMsg());
        }
        return 0;
    } catch (...) {
        return fail(99, "CXMLSignatureClient::get_Result -> unknown error");
    }
}

// Asks the token itself for the state of the session instead of relying on the mark. Before the
// module is initialised there is no function list, and the answer is false.
bool CXMLSignatureClient::sessionAlive() {
    CK_FUNCTION_LIST* functions = m_cTokenUtil.functionList();
    if (!functions) {
        return false;
    }
    // The token util owns the session.
    auto info = keystead::pkcs11::SessionRef(functions, m_cTokenUtil.session()).info();
    // A read-only and a read-write session both count, provided that the normal user is logged in.
    // A public session, or one that cannot be queried because the token is gone, does not.
    return !info.error &&
           (info.value.state == CKS_RO_USER_FUNCTIONS || info.value.state == CKS_RW_USER_FUNCTIONS);
}

// Returns 0 once the token has accepted a PIN, or at once when a kept login is still marked. sign
// clears a stale mark before it calls this, so the mark can be relied on here.
int CXMLSignatureClient::loginSmartCard() {
    try {
        keystead::SecretBuffer<kPinBufferSize> pin;
        if (m_bPWDCatch && loginMarked()) {
            return 0;
        }
        // A wrong or locked PIN leads to another round, up to kMaxLoginAttempts. A prompt that
        // fails returns its own code at once, and other token errors end the loop with 23.
        for (int attempt = 0; attempt < kMaxLoginAttempts; ++attempt) {
            // Removes the refused PIN, so a shorter one typed next has no old characters behind
            // it.
            pin.clear();
            if (int rc = setUILoginSmartCard(m_chSignerCert, pin.data(), m_iLoginAgencyType);
                rc != 0) {
                return rc;
            }
            // Guarantees a NUL within the buffer, so c_str cannot run past its end whatever the
            // prompt has written.
            pin.data()[kPinBufferSize - 1] = '\0';
            const int rc = m_cTokenUtil.Login(pin.c_str());
            if (rc == 0) {
                // The mark is set only when logins are to be kept. With m_bPWDCatch off it stays
                // cleared, and sign logs out when it ends.
                if (m_bPWDCatch) {
                    std::memset(m_chLoginMark, 0, sizeof m_chLoginMark);
                    std::memcpy(m_chLoginMark, kLoginMark, sizeof kLoginMark);
                }
                return 0;
            }
            if (rc == kPinIncorrect) {
                MessageBoxW(nullptr, L"憑證載具密碼錯誤，請重新輸入", L"", MB_OK | MB_ICONWARNING);
            } else if (rc == kPinLocked) {
                MessageBoxW(nullptr, L"憑證載具密碼已鎖住，請重新輸入", L"",
                            MB_OK | MB_ICONWARNING);
            } else {
                // The token's own text, never the text an earlier failure left.
                return fail(23, "CXMLSignatureClient::loginSmartCard -> %s",
                            m_cTokenUtil.getErrMsg());
            }
            m_bAskTokenInOut = false;
        }
        // No error text is set, as the user has seen a dialog after each refused PIN. The code is
        // the same when the refusals were for a locked PIN.
        return kPinIncorrect;
    } catch (...) {
        return fail(99, "CXMLSignatureClient::loginSmartCard -> unknown error");
    }
}

// Signs the loaded template and puts the signed document in its place. Everything that can be
// checked without the token's login comes first: certificate length, module, Signature parts,
// references and export file. Then follow the PIN, the private key, the export, the signature and
// the load of its result. The template must have been created, with its references and objects,
// before this call.
int CXMLSignatureClient::sign(const char* signerCertB64, const char* libraryName) {
    try {
        const char* certificate = signerCertB64 ? signerCertB64 : "";
        const std::size_t certificateLength = std::strlen(certificate);
        // kSignerCertSize includes the NUL, so the longest certificate has one character less. The
        // check comes first because the text is later copied into m_chSignerCert without another
        // one.
        if (certificateLength >= kSignerCertSize) {
            return fail(1,
                        "CXMLSignatureClient::sign -> signerCertB64 of %zu characters, longer "
                        "than %zu",
                        certificateLength, kSignerCertSize - 1);
        }
        // This has to come before sessionAlive, which needs the function list and the session of
        // the module.
        if (int rc = m_cTokenUtil.init(libraryName); rc != 0) {
            return fail(rc, "CXMLSignatureClient::signPKCS11 -> %s", m_cTokenUtil.getErrMsg());
        }
        // A login kept from an earlier signature counts only while the
        // session still has it: a token pulled out, or a module another user
        // finalised, ends it, and the PIN is asked once again.
        if (loginMarked() && !sessionAlive()) {
            clearUserPIN();
        }

        // The lookups hand back a node whose reference belongs to the caller, and adopt takes it
        // over for release. A lookup can succeed and still find nothing, so null is tested apart
        // from the code and gives 19.
        IXMLDOMNode* found = nullptr;
        if (int rc = m_DOMUtils.getSigNodeBySigID(m_pchSigID.c_str(), &found); rc != 0) {
            return fail(rc, "CXMLSignatureClient::sign -> %s", m_DOMUtils.getErrMsg());
        }
        ComPtr<IXMLDOMNode> signature = ComPtr<IXMLDOMNode>::adopt(found);
        if (!signature) {
            return fail(19, "CXMLSignatureClient::sign -> 不存在 Signature id=%s",
                        m_pchSigID.c_str());
        }
        // The pointer now belongs to signature. Clearing it means that a lookup which finds
        // nothing leaves null here, rather than a node that would be adopted and released twice.
        found = nullptr;
        if (int rc = m_DOMUtils.getSigInfoNodeBySigNode(signature.get(), &found); rc != 0) {
            return fail(rc, "CXMLSignatureClient::sign -> %s", m_DOMUtils.getErrMsg());
        }
        ComPtr<IXMLDOMNode> signedInfo = ComPtr<IXMLDOMNode>::adopt(found);
        if (!signedInfo) {
            return fail(19, "CXMLSignatureClient::sign -> 不存在 SignedInfo 於 Signature id=%s",
                        m_pchSigID.c_str());
        }
        found = nullptr;
        if (int rc = m_DOMUtils.getSignatureValueNodeBySigNode(signature.get(), &found); rc != 0) {
            return fail(rc, "CXMLSignatureClient::sign -> %s", m_DOMUtils.getErrMsg());
        }
        ComPtr<IXMLDOMNode> signatureValue = ComPtr<IXMLDOMNode>::adopt(found);
        if (!signatureValue) {
            return fail(19, "CXMLSignatureClient::sign -> 不存在 SignatureValue 於 Signature id=%s",
                        m_pchSigID.c_str());
        }
        {
            // Whatever value the template carried is replaced by this one letter before the
            // export. A template brought back after a failed signature has it too, as it is
            // reloaded from that export.
            keystead::com::Bstr a(L"A");
            signatureValue->put_text(a.get());
        }

        std::vector<ComPtr<IXMLDOMNode>> references;
        int count = 0;
        if (int rc = m_DOMUtils.getRefElmtAryBySignedInfo(signedInfo.get(), references, &count);
            rc != 0) {
            return fail(rc, "CXMLSignatureClient::sign -> %s", m_DOMUtils.getErrMsg());
        }
        for (const ComPtr<IXMLDOMNode>& reference : references) {
            int uriLength = 0;
            int extLength = 0;
            // Called once without buffers for the two lengths, and again below for the texts.
            if (int rc = m_DOMUtils.getRefURIEx(reference.get(), nullptr, &uriLength, nullptr,
                                                &extLength);
                rc != 0) {
                return fail(rc, "CXMLSignatureClient::sign -> %s", m_DOMUtils.getErrMsg());
            }
            // An empty URI refers to the document that holds the signature, so there is no outside
            // document to look up.
            if (uriLength == 0) {
                continue;
            }
            std::string uri(static_cast<std::size_t>(uriLength) + 1, '\0');
            std::string ext(static_cast<std::size_t>(extLength) + 1, '\0');
            if (int rc = m_DOMUtils.getRefURIEx(reference.get(), uri.data(), &uriLength, ext.data(),
                                                &extLength);
                rc != 0) {
                return fail(rc, "CXMLSignatureClient::sign -> %s", m_DOMUtils.getErrMsg());
            }
            const char* documentPath = m_refURIMap.GetDocPathByRefURI(uri.c_str());
            // A URI that was never registered is no error: the reference stays as the template has
            // it.
            if (!documentPath) {
                continue;
            }
            // Both strings were sized with room for a NUL, so c_str is used to join only the text
            // before it. Appending ext itself would put that NUL inside the result. The copy also
            // frees the code from documentPath, which holds only until the next lookup.
            std::string mapped = std::string(documentPath) + ext.c_str();
            if (int rc = m_DOMUtils.changeSingleReferenceURI(reference.get(), mapped.c_str());
                rc != 0) {
                return fail(rc, "CXMLSignatureClient::sign -> (1) %s", m_DOMUtils.getErrMsg());
            }
            // Writes the reference's own URI and ext back, so the exported document names what the
            // template named and not a local path.
            std::string own = std::string(uri.c_str()) + ext.c_str();
            if (int rc = m_DOMUtils.changeSingleReferenceURI(reference.get(), own.c_str());
                rc != 0) {
                return fail(rc, "CXMLSignatureClient::sign -> (2) %s", m_DOMUtils.getErrMsg());
            }
        }

        // The whole buffer is cleared first, as otherwise "ABC" written over "ABCDEF" would still
        // read "ABCDEF". It must be filled before loginSmartCard, which passes it to the prompt.
        std::memset(m_chSignerCert, 0, sizeof m_chSignerCert);
        std::memcpy(m_chSignerCert, certificate, certificateLength);
        // The signed document goes to the token through a temporary file:
        // where none can be made, the call is refused before the PIN is asked.
        if (int rc = m_DOMUtils.prepareByteExport(); rc != 0) {
            return fail(rc, "CXMLSignatureClient::getSignedDocumentByString ->(1) %s",
                        m_DOMUtils.getErrMsg());
        }
        // The code is returned without a further message, as loginSmartCard sets the text for the
        // errors that have one.
        if (int rc = loginSmartCard(); rc != 0) {
            return rc;
        }
        // With PWDCatch off no login outlives the signature that made it.
        keystead::ScopeExit logoutUnlessKept([this]() noexcept {
            // This runs on every way out after the login, success and exceptions included. It is
            // set up only once the login has succeeded, so a refused PIN does not reach it.
            if (!m_bPWDCatch) {
                forgetLogin();
            }
        });

        Certificate signer;
        signer.LoadX509Cert(certificate);
        // The search has to follow the login, because a token shows its private keys only to a
        // logged-in user.
        if (int rc = m_cTokenUtil.findPrivateKeyByCertEx(signer, "", &m_hPrivateKey); rc != 0) {
            return fail(rc, "CXMLSignatureClient::sign -> %s", m_cTokenUtil.getErrMsg());
        }
        // The function list, the session and the key handle go to Sealbrook together, so it works
        // in the session that was just logged in and needs no PIN.
        m_cTokenUtil.getFunctionListAndSession(&m_pFunctionList, &m_hSession);

        std::unique_ptr<char[]> document;
        int length = 0;
        // The reference URIs are back in place by now. The export also leaves the same text in the
        // export file, from which restoreFromByteExport rebuilds the tree.
        if (int rc = exportDocument(document, length); rc != 0) {
            return rc;
        }
        // While Sealbrook builds a tree of its own from the bytes, the
        // template's tree is let go: its export file stands for it, and a
        // signature that fails brings it back from there. The signed text
        // replaces it on success, so the KeyValue removal on the template's
        // Signature element (which the signed text replaces) has nothing to
        // act on and is not made.
        references.clear();
        // A node that is still held keeps its document in memory, so these pointers have to go
        // before setAsideForByteExport can really free the tree.
        signatureValue.reset();
        signedInfo.reset();
        signature.reset();
        m_DOMUtils.setAsideForByteExport();
        keystead::ScopeExit restoreUnlessSigned(
            [this]() noexcept { m_DOMUtils.restoreFromByteExport(); });

        wchar_t* signedXml = nullptr;
        // These are copies because the call takes pointers to writable characters, which neither
        // the member nor the caller's constant text should be exposed to.
        std::string signatureId = m_pchSigID;
        std::string certificateText = certificate;
        const int result = SignUseXsecP11(m_pFunctionList, m_hPrivateKey, m_hSession,
                                          document.get(), static_cast<unsigned long>(length),
                                          &signedXml, signatureId.data(), certificateText.data());
        // The returned text is owned from here and released with free. This comes before the
        // result is checked, so text handed back along with an error is released as well.
        std::unique_ptr<wchar_t, decltype(&std::free)> signedText(signedXml, &std::free);
        document.reset();
        if (result != 0) {
            return fail(23, "CXMLSignatureClient::sign -> error %x during DSigSignWithCert",
                        static_cast<unsigned>(result));
        }
        // A result of 0 without any text is also an error. The template is restored in both cases,
        // as the guard is still active.
        if (!signedText) {
            return fail(23,
                        "CXMLSignatureClient::sign -> no signed document from "
                        "DSigSignWithCert");
        }
        // The wide text goes before the signed document is parsed.
        std::string text = keystead::platform::toUtf8(signedText.get());
        signedText.reset();
        // Released before the load rather than after it: from here on the signed text is the
        // document, and a failed load must not let the guard bring the unsigned template back. An
        // exception in the conversion above still restores it.
        restoreUnlessSigned.release();
        if (int rc = m_DOMUtils.createXDOMDocByUtf8(std::move(text)); rc != 0) {
            // The signed text did not load: the page must not read back the
            // template (or nothing) as if it were signed.
            return fail(rc, "CXMLSignatureClient::sign -> the signed document does not load: %s",
                        m_DOMUtils.getErrMsg());
        }
        return 0;
    } catch (...) {
        return fail(99, "CXMLSignatureClient::sign -> unknown error");
    }
}
