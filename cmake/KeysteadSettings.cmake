# Deployment settings that are compiled into the components. Each is a cache
# variable so that a bank's build can set its own values; the README lists them.

set(KEYSTEAD_DEFAULT_HOME "" CACHE STRING
    "Default data directory (registry, user store); empty means ~/.local/share/keystead")
