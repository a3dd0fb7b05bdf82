// A control that is not safe for scripting does not run.
var u = new ActiveXObject("PagehostTest.Unsafe");
print("touched:", u.Touch());
