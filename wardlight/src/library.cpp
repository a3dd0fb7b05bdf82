// libwardlight.so: the library object. It has no start-up work of its own;
// each export builds its dialogs when it is called, and the resources are
// made at their first use.
