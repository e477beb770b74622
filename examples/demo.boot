# corvanode-sim boot code, 35 bytes
