// Discovery is not used by the tests; the peer falls back to running without it.
throw new Error('mdns is not installed for the tests');
