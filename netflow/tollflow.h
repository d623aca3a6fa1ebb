// tollflow: the NetFlow v5 collector.
