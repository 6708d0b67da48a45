// Discovery is not used by the tests; the peer falls back to running without it.
throw new Error('avahi_pub is not installed for the tests');
