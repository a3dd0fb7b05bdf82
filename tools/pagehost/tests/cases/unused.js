var c = new ActiveXObject("PagehostTest.Ctrl");
print(c.Alert("Hello", 1));
