var c = new ActiveXObject("PagehostTest.Ctrl");
c.selectCertificate();
