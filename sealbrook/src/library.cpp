// libsealbrook.so: the static core whole, with SignUseXsecP11 as its only
// export (sealbrook.map).
