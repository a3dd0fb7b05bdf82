// A ProgID that is not registered stops the page with file and line.
print("before");
var x = new ActiveXObject("Nobody.NoSuchCtrl");
print("after");
