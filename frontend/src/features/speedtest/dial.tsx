import { dialAngle, dialFraction, dialPoint, kDialSweep, kDialZero } from "@/lib/dial";
import { rateText } from "@/lib/rate-text";
import { cn } from "@/lib/utils";
import { Phase } from "./speed-test-state";

const kC = 150;

// The 240° arc open at the bottom, from the zero point at 8 o'clock clockwise to 4 o'clock.
function arcPath(r: number): string {
  const [x0, y0] = dialPoint(kC, kC, r, kDialZero);
  const [x1, y1] = dialPoint(kC, kC, r, kDialZero + kDialSweep);
  return `M ${x0} ${y0} A ${r} ${r} 0 1 1 ${x1} ${y1}`;
}

function Arc({
  r,
  fraction,
  colour,
  name,
}: {
  r: number;
  fraction: number;
  colour: string;
  name: string;
}) {
  const d = arcPath(r);
  return (
    <g className={colour} fill="none" strokeLinecap="round">
      <path d={d} stroke="currentColor" strokeOpacity={0.3} strokeWidth={5} />
      <path
        d={d}
        stroke="currentColor"
        strokeWidth={9}
        pathLength={1}
        strokeDasharray="1 1"
        strokeDashoffset={1 - fraction}
        data-testid={`${name}-progress`}
        data-fraction={fraction}
        style={{ transition: "stroke-dashoffset 0.4s ease-out" }}
      />
    </g>
  );
}

// A scale's end in the readouts' unit; its steps are whole MB/s, so the decimals say nothing.
export function scaleText(bits: number): string {
  return rateText(bits / 8).replace(/\.00 /, " ");
}

// Download on the outer arc, upload on the inner one, both on a square-root scale whose full
// scale, written at the arcs' end, grows with the run; the needle follows the direction being
// measured and rests at zero otherwise.
export function Dial({
  phase,
  download,
  upload,
  downloadScale,
  uploadScale,
}: {
  phase: Phase;
  download: number;
  upload: number;
  downloadScale: number;
  uploadScale: number;
}) {
  const down = dialFraction(download, downloadScale);
  const up = dialFraction(upload, uploadScale);
  let angle = kDialZero;
  let colour = "text-secondary";
  if (phase === Phase.Downloading) {
    angle = dialAngle(down);
    colour = "text-warning";
  } else if (phase === Phase.Uploading) {
    angle = dialAngle(up);
    colour = "text-accent";
  }
  const [endX, endY] = dialPoint(kC, kC, 136, kDialZero + kDialSweep);
  return (
    <svg viewBox="0 0 300 300" className="size-[300px] shrink-0" role="img" aria-label="Dial">
      <defs>
        <mask id="needle-hole">
          <rect width="300" height="300" fill="white" />
          <circle cx={kC} cy={kC} r={17} fill="black" />
        </mask>
      </defs>
      <Arc r={136} fraction={down} colour="text-warning" name="download" />
      <Arc r={125} fraction={up} colour="text-accent" name="upload" />
      <g textAnchor="end" fontSize="13" fontWeight="500">
        <text x={endX + 6} y={endY + 22} className="fill-warning" data-testid="download-scale">
          {scaleText(downloadScale)}
        </text>
        <text x={endX + 6} y={endY + 39} className="fill-accent" data-testid="upload-scale">
          {scaleText(uploadScale)}
        </text>
      </g>
      <g
        className={cn("transition-colors duration-500", colour)}
        fill="currentColor"
        data-testid="needle"
        data-angle={angle}
      >
        <g mask="url(#needle-hole)">
          <polygon
            points={`${kC - 8},${kC} ${kC + 8},${kC} ${kC},${kC - 110}`}
            style={{
              transform: `rotate(${angle}deg)`,
              transformOrigin: `${kC}px ${kC}px`,
              transition: "transform 0.5s ease-out",
            }}
          />
        </g>
        <circle cx={kC} cy={kC} r={17} />
      </g>
    </svg>
  );
}
