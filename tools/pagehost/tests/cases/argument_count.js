// Too few arguments: the error names the line of the call.
var c = new ActiveXObject("PagehostTest.Ctrl");
print("sum:", c.Add(1, 2));

function addOne(a) {
    return c.Add(a);
}

addOne(1);
print("not reached");
