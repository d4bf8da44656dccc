#!/usr/bin/env python3
"""Seeds for the tfjs_reader fuzz target: the first operators of a TF.js graph
model (with every node they read) and the bytes of their weights, written as
the JSON text, a NUL byte, then the weights. Small inputs that still hold real
graph structure.  Usage: tfjs_seeds.py MODEL.json WEIGHTS.bin OUT_DIR"""
import json
import sys

model = json.load(open(sys.argv[1]))
weights = open(sys.argv[2], 'rb').read()
nodes = {n['name']: n for n in model['modelTopology']['node']}
sizes = {'float32': 4, 'int32': 4, 'float16': 2, 'uint8': 1, 'uint16': 2}
offsets, pos = {}, 0
for w in model['weightsManifest'][0]['weights']:
    count = 1
    for d in w['shape']:
        count *= d
    n = count * sizes[w.get('quantization', {}).get('dtype', w['dtype'])]
    offsets[w['name']] = (pos, pos + n)
    pos += n


def need(name, keep):
    name = name.lstrip('^').split(':')[0]
    if name in keep or name not in nodes:
        return
    keep.add(name)
    for i in nodes[name].get('input', []):
        need(i, keep)


ops = [n['name'] for n in model['modelTopology']['node'] if n['op'] not in ('Const', 'Placeholder')]
for count in (2, 8, 24):
    keep = set()
    for name in ops[:count]:
        need(name, keep)
    cut = dict(model)
    cut['modelTopology'] = dict(model['modelTopology'], node=[n for n in model['modelTopology']['node'] if n['name'] in keep])
    manifest = [w for w in model['weightsManifest'][0]['weights'] if w['name'] in keep]
    cut['weightsManifest'] = [dict(model['weightsManifest'][0], weights=manifest)]
    data = b''.join(weights[offsets[w['name']][0]:offsets[w['name']][1]] for w in manifest)
    with open(f'{sys.argv[3]}/cut-{count}', 'wb') as out:
        out.write(json.dumps(cut, separators=(',', ':')).encode() + b'\0' + data)
