"""The split as a Python user would write it with numpy and PIL, for the
benchmark's comparison:  peer_numpy.py PAGE TEXT PICTURE"""
import sys

import numpy as np
from PIL import Image

source, text_path, picture_path = sys.argv[1:4]
image = Image.open(source)
dpi = image.info.get("dpi")
page = np.array(image)
del image
text = page == 0 if page.ndim == 2 else (page == 0).any(axis=2)
copy = page.copy()
copy[~text] = 255
page[text] = 255
if copy.ndim == 3:
    w = [np.float32(c) for c in (0.2126, 0.7152, 0.0722, 0.5)]
    grey = (w[0] * copy[..., 0] + w[1] * copy[..., 1] + w[2] * copy[..., 2] + w[3]).astype(np.uint8)
else:
    grey = copy
del copy
extra = {"dpi": dpi} if dpi else {}
Image.fromarray(grey >= 128).save(text_path, compression="group4", **extra)
del grey
Image.fromarray(page).save(picture_path, compression="tiff_lzw", **extra)
