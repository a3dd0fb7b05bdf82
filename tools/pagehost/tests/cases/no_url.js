// Without --url the site has no moniker: the control finds no address.
var c = new ActiveXObject("PagehostTest.Ctrl.1");
print("page: [" + c.PageAddress + "]");
