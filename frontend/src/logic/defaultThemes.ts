// The widgets that come with the built-in themes of the 640 x 480 screen,
// as stored (normalised when a configuration is loaded).
type Row = [id: string, dataSource: string, style: string, slotIndex: number, x: number, y: number, fontSize: number, scale: number, color: string, activeColor: string, inactiveColor: string]

function widgets(rows: Row[]) {
  return rows.map(([id, dataSource, style, slotIndex, x, y, fontSize, scale, color, activeColor, inactiveColor]) => ({
    id,
    dataSource,
    style,
    slotIndex,
    x,
    y,
    fontSize,
    scale,
    color,
    activeColor,
    inactiveColor,
    hidden: false,
  }))
}

const TIME = (id: string, x: number, y: number): Row => [id, 'time', 'text', 2, x, y, 28, 1, '#ffffff', '#c8ccd2', '#3d4654']

export const DEFAULT_THEME_WIDGETS_3064: Readonly<Record<string, ReturnType<typeof widgets>>> = {
  '640x480px01.mp4': widgets([
    ['builtin-3064-01-cpu', 'cpu_temp', 'gauge-01', 0, 0.18, 0.78, 28, 0.85, '#ffffff', '#8b2cf5', '#2a2140'],
    ['builtin-3064-01-gpu', 'gpu_temp', 'gauge-01', 1, 0.82, 0.78, 28, 0.85, '#ffffff', '#d946ef', '#2a2140'],
    TIME('builtin-3064-01-time', 0.5, 0.08),
  ]),
  '640x480px02.mp4': widgets([
    ['cb008387-e5cd-4042-9443-d3ce00cc4121', 'cpu_temp', 'gauge-02', 0, 0.121344794344473, 0.1577215325342466, 28, 0.82, '#ffffff', '#33ffe0', '#293560'],
    ['8baaa0a6-7a8d-4cf8-bf3d-1e56011d6ca0', 'gpu_temp', 'gauge-02', 1, 0.8796995501285347, 0.15943386130136986, 28, 0.8, '#ffffff', '#33ffe0', '#293560'],
  ]),
  '640x480px03.mp4': widgets([
    ['builtin-3064-03-cpu', 'cpu_usage', 'progress-01', 0, 0.22, 0.88, 28, 0.8, '#ffffff', '#6366f1', '#1e1b4b'],
    ['builtin-3064-03-gpu', 'gpu_usage', 'progress-01', 1, 0.78, 0.88, 28, 0.8, '#ffffff', '#a855f7', '#1e1b4b'],
    TIME('builtin-3064-03-time', 0.5, 0.08),
  ]),
  '640x480px04.mp4': widgets([
    ['3ad7eea6-5a3a-42d7-91d9-5d754eb17dea', 'cpu_temp', 'progress-01', 0, 0.19075353470437015, 0.9334064640410958, 28, 0.73, '#ffffff', '#4fa1ff', '#10153a'],
    ['0a81af09-ecf8-4d2b-9b92-512bc8929c0e', 'gpu_temp', 'progress-01', 1, 0.8025787275064268, 0.9299818065068494, 28, 0.74, '#ffffff', '#19a1ff', '#10153a'],
    TIME('4a5554d0-a427-473e-91eb-70c5aa727674', 0.10720597686375322, 0.05155714897260274),
  ]),
  '640x480px05.mp4': widgets([
    ['57c6eec3-45f6-424a-b9f3-34e99168a0c1', 'cpu_temp', 'progress-02', 0, 0.23316998714652956, 0.916283176369863, 28, 0.86, '#ffffff', '#0058ff', 'rgba(39, 133, 157, 0.34)'],
    TIME('cccc8ffd-1852-4862-aecf-b4bb90dcf223', 0.8899823264781491, 0.9197078339041096),
  ]),
}
