# Deployment settings that are compiled into the components. Each is a cache
# variable so that a bank's build can set its own values; the README lists them.

set(KEYSTEAD_DEFAULT_HOME "" CACHE STRING
    "Default data directory (registry, user store); empty means ~/.local/share/keystead")

# The hosts whose pages may drive the controls that sign and encrypt (the
# page-address check): exactly 12 entries, each a host name or a dotted IPv4
# address, compared with the page's host as a whole and exactly (case included, never
# as a part or a suffix). The loopback name and address are among the
# defaults so that a page served on this machine passes.
set(KEYSTEAD_ALLOWED_HOSTS
    "www.keystead-bank.example;ebank.keystead-bank.example;secure.keystead-bank.example;sign.keystead-bank.example;cert.keystead-bank.example;www.bank.example;ebank.bank.example;secure.bank.example;uat.bank.test;sit.bank.test;localhost;127.0.0.1"
    CACHE STRING "The 12 allowed hosts of the page-address check (a CMake list)")
list(LENGTH KEYSTEAD_ALLOWED_HOSTS keystead_allowed_host_count)
if(NOT keystead_allowed_host_count EQUAL 12)
    message(FATAL_ERROR "KEYSTEAD_ALLOWED_HOSTS must hold 12 hosts, not ${keystead_allowed_host_count}")
endif()
set(keystead_allowed_hosts_initializer "")
foreach(host IN LISTS KEYSTEAD_ALLOWED_HOSTS)
    if(NOT host MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$" OR host MATCHES "\\.\\.")
        message(FATAL_ERROR "KEYSTEAD_ALLOWED_HOSTS: \"${host}\" is not a host name or IPv4 address")
    endif()
    string(APPEND keystead_allowed_hosts_initializer "    \"${host}\",\n")
endforeach()
# Headers made from the settings; a component adds this directory to its
# target's include path.
set(KEYSTEAD_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(CONFIGURE OUTPUT ${KEYSTEAD_GENERATED_DIR}/keystead/allowed_hosts.inc
     CONTENT "// Made by cmake/KeysteadSettings.cmake from KEYSTEAD_ALLOWED_HOSTS.\n@keystead_allowed_hosts_initializer@"
     @ONLY)

# Stops the configuration when a setting is not a GUID in its braced text form.
function(keystead_require_guids)
    set(hex "[0-9A-Fa-f]")
    string(REPEAT "${hex}" 4 h4)
    string(REPEAT "${hex}" 8 h8)
    string(REPEAT "${hex}" 12 h12)
    foreach(id ${ARGN})
        if(NOT ${id} MATCHES "^\\{${h8}-${h4}-${h4}-${h4}-${h12}\\}$")
            message(FATAL_ERROR "${id}: \"${${id}}\" is not a braced GUID")
        endif()
    endforeach()
endfunction()

# The identifiers of the RSA signature control Inkstone: its class, its
# dispatch interface and its type library, each in the braced text form.
set(KEYSTEAD_INKSTONE_CLSID "{BB6B927C-EEE7-4E0D-AE06-4077801AAD69}" CACHE STRING
    "CLSID of Inkstone.InkstoneCtrl")
set(KEYSTEAD_INKSTONE_IID "{6D227EDA-3785-4309-866E-0E4C4017AB39}" CACHE STRING
    "IID of Inkstone's dispatch interface IInkstoneCtrl")
set(KEYSTEAD_INKSTONE_LIBID "{153396A2-EC83-45A8-9EDD-6B218B1416FB}" CACHE STRING
    "LIBID of Inkstone's type library (version 1.0)")
keystead_require_guids(KEYSTEAD_INKSTONE_CLSID KEYSTEAD_INKSTONE_IID KEYSTEAD_INKSTONE_LIBID)

# The identifiers of the certificate selection control Pickwell: its class,
# its dispatch interface and its type library, each in the braced text form.
set(KEYSTEAD_PICKWELL_CLSID "{B8F23D2E-6742-4CC2-9941-90CDB725481C}" CACHE STRING
    "CLSID of Pickwell.PickwellCtrl")
set(KEYSTEAD_PICKWELL_IID "{421C910A-133D-4183-8759-D0600A6F758E}" CACHE STRING
    "IID of Pickwell's dispatch interface IPickwellCtrl")
set(KEYSTEAD_PICKWELL_LIBID "{4D0BBE23-CD6A-4761-AB18-B2CD6353E1C7}" CACHE STRING
    "LIBID of Pickwell's type library (version 1.0)")
keystead_require_guids(KEYSTEAD_PICKWELL_CLSID KEYSTEAD_PICKWELL_IID KEYSTEAD_PICKWELL_LIBID)

# The identifiers of the PIN encryption control Hushbox: its class, its
# dispatch interface and its type library, each in the braced text form.
set(KEYSTEAD_HUSHBOX_CLSID "{B7A9FBA7-E0C6-42F9-B75D-4F54D7F3E73B}" CACHE STRING
    "CLSID of Hushbox.HushboxCtrl")
set(KEYSTEAD_HUSHBOX_IID "{E4608195-0B4B-4F98-A1E1-9FE0B414371A}" CACHE STRING
    "IID of Hushbox's dispatch interface IHushboxCtrl")
set(KEYSTEAD_HUSHBOX_LIBID "{F6C76922-74AF-405F-9AD5-5A84D102585F}" CACHE STRING
    "LIBID of Hushbox's type library (version 1.0)")
keystead_require_guids(KEYSTEAD_HUSHBOX_CLSID KEYSTEAD_HUSHBOX_IID KEYSTEAD_HUSHBOX_LIBID)

# The identifiers of the token certificate check control Probewick: its
# class, its dispatch interface and its type library, each in the braced
# text form.
set(KEYSTEAD_PROBEWICK_CLSID "{93C8F369-C18A-4EC8-B068-33CD7396DDE1}" CACHE STRING
    "CLSID of Probewick.ProbewickCtrl")
set(KEYSTEAD_PROBEWICK_IID "{105E5A48-8804-4645-A437-8744579BC6C4}" CACHE STRING
    "IID of Probewick's dispatch interface IProbewickCtrl")
set(KEYSTEAD_PROBEWICK_LIBID "{0458F136-A8B7-42AF-947E-671F8024CC09}" CACHE STRING
    "LIBID of Probewick's type library (version 1.0)")
keystead_require_guids(KEYSTEAD_PROBEWICK_CLSID KEYSTEAD_PROBEWICK_IID KEYSTEAD_PROBEWICK_LIBID)


# The identifiers of the certificate enrollment control Seedwell: its class,
# its dispatch interface, its type library and its AppID, each in the braced
# text form.
set(KEYSTEAD_SEEDWELL_CLSID "{DADEB113-9B89-4A44-9E5D-AA9BD9575B75}" CACHE STRING
    "CLSID of Seedwell.SeedwellCtrl")
set(KEYSTEAD_SEEDWELL_IID "{CD03BDB3-B037-46B8-B01C-5D5397E1A536}" CACHE STRING
    "IID of Seedwell's dispatch interface ISeedwellCtrl")
set(KEYSTEAD_SEEDWELL_LIBID "{4958C87E-2DF6-4503-A139-4F8B5D8C7D29}" CACHE STRING
    "LIBID of Seedwell's type library (version 1.0)")
set(KEYSTEAD_SEEDWELL_APPID "{08C40F24-42F5-4A96-84AA-A9444C8ED9DE}" CACHE STRING
    "AppID of Seedwell (the AppID named \"Seedwell\")")
keystead_require_guids(KEYSTEAD_SEEDWELL_CLSID KEYSTEAD_SEEDWELL_IID KEYSTEAD_SEEDWELL_LIBID
                       KEYSTEAD_SEEDWELL_APPID)

# The identifiers of the XML signature control Quillmark: its class, its
# dispatch interface and its type library, each in the braced text form.
set(KEYSTEAD_QUILLMARK_CLSID "{1DB3B831-6F3A-43AE-A6AA-E3940F2711AF}" CACHE STRING
    "CLSID of Quillmark.QuillmarkCtrl")
set(KEYSTEAD_QUILLMARK_IID "{5572BB90-3E33-4C83-A799-34823A2559D9}" CACHE STRING
    "IID of Quillmark's dispatch interface IQuillmarkCtrl")
set(KEYSTEAD_QUILLMARK_LIBID "{35BA851B-DC35-4D4E-87B9-7AE0969E1309}" CACHE STRING
    "LIBID of Quillmark's type library (version 1.0)")
keystead_require_guids(KEYSTEAD_QUILLMARK_CLSID KEYSTEAD_QUILLMARK_IID KEYSTEAD_QUILLMARK_LIBID)
