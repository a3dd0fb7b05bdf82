// Does not parse: the host reports the line and runs nothing.
print("must not be printed");
var c = new ActiveXObject("PagehostTest.Ctrl");
var x = c.Add(1, ;
