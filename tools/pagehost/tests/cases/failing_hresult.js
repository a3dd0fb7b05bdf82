var c = new ActiveXObject("PagehostTest.Ctrl");

var rc = c.Fail();
