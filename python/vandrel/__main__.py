import sys

from vandrel.cli import main

sys.exit(main())
