// The fixture names that component tests use unqualified, in one place. A
// test namespace takes them in with
//
//   namespace inkstone::testing {
//   using namespace keystead::testing::names;
//
// and declares only the names of its own.
#pragma once

#include <string>

#include "platform/com.h"
#include "platform/com_support.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "testing/certificate_factory.h"
#include "testing/control_page.h"
#include "testing/environment.h"
#include "testing/softhsm_token.h"
#include "testing/token_fixture.h"
#include "testing/tokensim_control.h"
#include "testing/ui_operator.h"
#include "testing/virtual_clock.h"

namespace keystead::testing::names {

using keystead::com::Bstr;
using keystead::com::ComPtr;
using keystead::com::Variant;
using keystead::testing::Answer;
using keystead::testing::Arg;
using keystead::testing::Bytes;
using keystead::testing::CertificateSpec;
using keystead::testing::classesRoot;
using keystead::testing::ControlPage;
using keystead::testing::ControlSpec;
using keystead::testing::digestOf;
using keystead::testing::fromHex;
using keystead::testing::IssuedCertificate;
using keystead::testing::KeyPair;
using keystead::testing::Name;
using keystead::testing::recoverRaw;
using keystead::testing::runAndRead;
using keystead::testing::runProgram;
using keystead::testing::SlotLook;
using keystead::testing::SoftHsm;
using keystead::testing::TestEnvironment;
using keystead::testing::Token;
using keystead::testing::TokenSimControl;
using keystead::testing::UiOperator;
using keystead::testing::VirtualClock;
using keystead::testing::zeroPadded;
using Page = keystead::testing::ControlPage;
namespace key_usage = keystead::testing::key_usage;
namespace ui = keystead::platform::ui;

// Text between the page's wide form and the narrow (UTF-8) one.
inline std::wstring wide(const std::string& text) {
    return keystead::platform::toWide(text);
}
inline std::string utf8(const std::wstring& text) {
    return keystead::platform::toUtf8(text);
}

}  // namespace keystead::testing::names
